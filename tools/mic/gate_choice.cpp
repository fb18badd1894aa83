#include "tools/mic/gate_choice.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "effect/gate_effect.h"
#include "tools/settings/settings.h"

namespace mic {
namespace {

const ovra::ParamInfo& thresholdInfo() {
    static const std::unique_ptr<gravemaw::GateEffect> table = std::make_unique<gravemaw::GateEffect>();
    return table->params()[gravemaw::kGateThreshold];
}

std::string prop(int32_t index) {
    static const std::unique_ptr<gravemaw::GateEffect> table = std::make_unique<gravemaw::GateEffect>();
    return std::string(kGateNode) + ":" + table->params()[static_cast<size_t>(index)].id;
}

std::string number(float v) {
    char buf[32];
    ovra::formatFixed(buf, sizeof buf, static_cast<double>(v), v == std::trunc(v) ? 0 : 1);
    return buf;
}

}  // namespace

GateChoice::GateChoice() : thresholdDb(thresholdInfo().defaultValue) {}

bool parseGateChoice(const std::string& what, const std::string& text, GateChoice& out, std::string& error) {
    const std::string value = settings::trim(text);
    if (settings::iequals(value, "off")) {
        out.on = false;
        return true;
    }
    const ovra::ParamInfo& info = thresholdInfo();
    double v = 0.0;
    const bool isNumber = !value.empty() && ovra::parseNumber(value.c_str(), v) && std::isfinite(v);
    if (!isNumber || v < info.minValue || v > info.maxValue) {
        error = what + " takes a threshold from " + number(info.minValue) + " to " + number(info.maxValue) +
                " dBFS, or off; not " + settings::quoted(value);
        return false;
    }
    out.on = true;
    out.thresholdDb = static_cast<float>(v);
    return true;
}

std::string gateStatus(const GateChoice& g) { return g.on ? "Gate " + number(g.thresholdDb) + " dBFS" : "Gate off"; }

std::vector<std::pair<std::string, float>> gateControls(const GateChoice& g) {
    return {{prop(gravemaw::kGateEnabled), g.on ? 1.0f : 0.0f}, {prop(gravemaw::kGateThreshold), g.thresholdDb}};
}

bool takeGateControls(const std::vector<std::pair<std::string, float>>& reported, GateChoice& g) {
    const GateChoice before = g;
    for (const auto& [key, value] : reported) {
        if (key == prop(gravemaw::kGateEnabled)) g.on = value >= 0.5f;
        // Within the gate's range, as the plug-in takes it: a record holds no other.
        if (key == prop(gravemaw::kGateThreshold) && std::isfinite(value))
            g.thresholdDb = std::min(std::max(value, thresholdInfo().minValue), thresholdInfo().maxValue);
    }
    return g.on != before.on || g.thresholdDb != before.thresholdDb;
}

}  // namespace mic
