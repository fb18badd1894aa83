// A small effect of the tests' own, for the framework's and the VST 2.x
// wrapper's in-process tests: two programs (the first holding more values than
// there are parameters), over-long names, identifiers and texts, and hooks
// that show what reaches the effect (preparation, resets, parameter reports,
// extra state, the events of each block).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "framework/plugin.h"

namespace test {

inline std::string longText(const char* stem, size_t n) {
    std::string s(stem);
    while (s.size() < n) s += static_cast<char>('a' + s.size() % 26);
    return s;
}

inline const std::string kName = longText("Effect-", 70);
inline const std::string kVendor = longText("Vendor-", 70);
inline const std::string kLongId = longText("long-", 300);
inline const std::string kEdgeId = longText("edge-", 255);
inline const std::string kLongParamName = longText("Name-", 70);
inline const std::string kLongUnit = longText("Unit-", 40);
inline const std::string kLongEntry = longText("Entry-", 40);
inline const std::string kLongDisplay = longText("Shown-", 40);
inline const std::string kSecondProgram = longText("Second-", 30);

enum : int32_t { kAlpha, kBeta, kGamma, kDelta, kLong, kEdge, kCount };

inline ovra::ParamInfo makeParam(ovra::ParamKind kind, const std::string& id, const std::string& name, float lo, float hi,
                             float def) {
    ovra::ParamInfo p;
    p.kind = kind;
    p.id = id;
    p.name = name;
    p.minValue = lo;
    p.maxValue = hi;
    p.defaultValue = def;
    return p;
}

// The last parameter: a whole number over a range wider than a float's
// integers, not automatable, with an identifier of exactly 255 bytes.
inline ovra::ParamInfo edgeParam() {
    ovra::ParamInfo edge = makeParam(ovra::ParamKind::Integer, kEdgeId, "Edge", -3e9f, 3e9f, 0.0f);
    edge.automatable = false;
    return edge;
}

inline bool gDestroyed = false;

class TestEffect final : public ovra::Plugin {
public:
    explicit TestEffect(const ovra::ParamInfo& edge = edgeParam()) {
        describe().name = kName.c_str();
        describe().vendor = kVendor.c_str();
        describe().uniqueId = 0x54657374;
        describe().version = 7;
        ovra::ParamInfo alpha = makeParam(ovra::ParamKind::Continuous, "alpha", "Alpha", 0.0f, 100.0f, 10.0f);
        alpha.unit = "%";
        addParameter(alpha);
        addParameter(makeParam(ovra::ParamKind::Integer, "beta", "Beta", 0.0f, 10.0f, 5.0f));
        addParameter(makeParam(ovra::ParamKind::Toggle, "gamma", "Gamma", 0.0f, 1.0f, 0.0f));
        std::vector<std::string> entries = {"One", "Two", kLongEntry};
        addParameter(ovra::makeChoiceParameter("delta", "Delta", entries, 0));
        ovra::ParamInfo longOne = makeParam(ovra::ParamKind::Continuous, kLongId, kLongParamName, 0.0f, 1.0f, 0.5f);
        longOne.unit = kLongUnit;
        addParameter(longOne);
        addParameter(edge);
        addProgram({"First", {150.0f, 2.0f, 1.0f, 1.0f, 0.25f, 0.0f, 9.0f, 9.0f}});
        addProgram({kSecondProgram, {50.0f, 7.0f, 1.0f}});
        seen.reserve(2 * ovra::kMaxEvents);
        extraLoaded.reserve(64);
        changes.reserve(1024);
    }
    ~TestEffect() override { gDestroyed = true; }

    // What a test changes of the declaration after construction.
    ovra::Descriptor& declared() { return describe(); }

    bool prepare(double rate, int32_t block) override {
        prepares.push_back({rate, block});
        return true;
    }
    void reset() override { ++resets; }
    void process(ovra::ProcessContext& ctx) override { seen.assign(ctx.events, ctx.events + ctx.numEvents); }
    void parameterChanged(int32_t index, float plain) override { changes.push_back({index, plain}); }
    void saveExtraState(ovra::ByteBuffer& out) override { out.append(extraToSave.data(), extraToSave.size()); }
    void loadExtraState(const uint8_t* data, uint32_t size) override { extraLoaded.assign(data, data + size); }
    bool formatParameterText(int32_t index, std::string& text, float) override {
        ++formatCalls;
        if (index != kLong) return false;
        text = kLongDisplay;
        return true;
    }

    std::vector<std::pair<double, int32_t>> prepares;
    int resets = 0;
    std::vector<ovra::MidiEvent> seen;
    std::vector<std::pair<int32_t, float>> changes;
    std::vector<uint8_t> extraToSave;
    std::vector<uint8_t> extraLoaded;
    int formatCalls = 0;
};

}  // namespace test
