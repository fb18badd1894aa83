#include "tools/mic/latency.h"

#include <pipewire/properties.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "framework/param_info.h"
#include "tools/mic/pipewire_client.h"
#include "tools/settings/settings.h"

namespace mic {

Latency defaultLatency(uint32_t rate) {
    return latencyAt(1000.0 * kDefaultLatencyFrames / kReferenceRate, rate);
}

bool parseLatencyMs(const std::string& what, const std::string& text, double& ms, std::string& error) {
    const std::string value = settings::trim(text);
    double v = 0.0;
    const bool isNumber = !value.empty() && ovra::parseNumber(value.c_str(), v) && std::isfinite(v);
    if (!isNumber || (v != 0.0 && (v < kMinLatencyMs || v > kMaxLatencyMs))) {
        error = what + " takes milliseconds from 0.1 to 170 (8192 frames at 48 kHz, the most PipeWire takes), "
                       "or 0 to leave the quantum to other programs; not " + settings::quoted(text);
        return false;
    }
    ms = v;
    return true;
}

Latency latencyAt(double ms, uint32_t rate) {
    Latency l;
    l.rate = rate == 0 ? kReferenceRate : rate;
    if (ms <= 0.0) return l;
    const double frames = std::round(ms * l.rate / 1000.0);
    l.frames = frames < 1.0 ? 1u : frames > kMaxQuantum ? kMaxQuantum : static_cast<uint32_t>(frames);
    return l;
}

std::string latencyValue(const Latency& l) {
    return l.any() ? std::to_string(l.frames) + "/" + std::to_string(l.rate) : "0";
}

bool parseLatencyValue(const std::string& text, Latency& out) {
    if (text == "0") {
        out = Latency{};
        return true;
    }
    const size_t slash = text.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == text.size() || text.size() > 24) return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (i != slash && (text[i] < '0' || text[i] > '9')) return false;
    const unsigned long frames = std::strtoul(text.substr(0, slash).c_str(), nullptr, 10);
    const unsigned long rate = std::strtoul(text.substr(slash + 1).c_str(), nullptr, 10);
    if (frames < 1 || frames > kMaxQuantum || rate < 1000 || rate > 768000) return false;
    out.frames = static_cast<uint32_t>(frames);
    out.rate = static_cast<uint32_t>(rate);
    return true;
}

std::string latencyProperty(const Latency& l) {
    const std::string value = latencyValue(l);
    pw_properties* props = pw_properties_new("node.latency", value.c_str(), nullptr);
    char* buf = nullptr;
    size_t size = 0;
    std::string out;
    if (props != nullptr) {
        if (FILE* f = open_memstream(&buf, &size); f != nullptr) {
            pw_properties_serialize_dict(f, &props->dict, 0);
            std::fclose(f);
        }
        pw_properties_free(props);
    }
    if (buf != nullptr) {
        out = buf;
        std::free(buf);
    }
    // One line, without the blank in front that the serialiser puts before each item.
    const size_t first = out.find_first_not_of(" \n");
    out = first == std::string::npos ? std::string() : out.substr(first);
    // Never without it: the same text by hand when the serialiser gave none.
    return out.empty() ? "\"node.latency\": \"" + value + "\"" : out;
}

std::string latencyStatus(const Latency& l) {
    if (!l.any()) return "Latency left to other programs";
    char ms[32];
    ovra::formatFixed(ms, sizeof ms, l.ms(), 1);
    return "Latency " + std::to_string(l.frames) + " frames (" + ms + " ms)";
}

namespace {

uint32_t setting(const std::map<std::string, std::string>& values, const char* key) {
    const auto v = values.find(key);
    if (v == values.end()) return 0;
    char* end = nullptr;
    const unsigned long n = std::strtoul(v->second.c_str(), &end, 10);
    return end == v->second.c_str() || n > UINT32_MAX ? 0 : static_cast<uint32_t>(n);
}

std::string framesText(uint64_t frames, uint32_t rate) {
    char ms[32];
    ovra::formatFixed(ms, sizeof ms, rate == 0 ? 0.0 : 1000.0 * static_cast<double>(frames) / rate, 1);
    return std::to_string(frames) + " frames (" + ms + " ms)";
}

}  // namespace

uint32_t graphRate(PipeWire& pw) {
    std::map<std::string, std::string> values;
    std::string error;
    const uint32_t rate = pw.readMetadata("settings", values, error) ? setting(values, "clock.rate") : 0;
    return rate != 0 ? rate : kReferenceRate;
}

std::string quantumReport(PipeWire& pw, uint32_t node, const Latency& asked) {
    std::map<std::string, std::string> values;
    std::string error;
    pw.readMetadata("settings", values, error);
    const uint32_t force = setting(values, "clock.force-quantum"), minimum = setting(values, "clock.min-quantum");
    PipeWire::GraphClock clock;
    std::string askedText = asked.any() ? "asks for " + framesText(asked.frames, asked.rate) : "asks for no quantum";
    if (!pw.graphClock(node, 1000, clock, error)) {
        const std::string why = error;
        std::string s = askedText + "; the graph's quantum is not known now: " + why;
        if (force != 0) s += "; clock.force-quantum is " + std::to_string(force);
        return s;
    }
    const std::string s = askedText + "; the graph runs at " + framesText(clock.quantum, clock.rate);
    // How well the machine holds it: the driver's late cycles, each a dropout somebody may hear.
    const std::string xruns =
        clock.xruns < 0 ? std::string() : "; " + std::to_string(clock.xruns) + " late cycles of its driver since it started";
    if (!asked.any()) return s + ", set by other programs" + xruns;
    // The asked frames at the graph's own rate.
    const uint64_t want = clock.rate == asked.rate || asked.rate == 0
                              ? asked.frames
                              : (static_cast<uint64_t>(asked.frames) * clock.rate + asked.rate / 2) / asked.rate;
    // PipeWire runs the graph at the largest power of two within what its nodes ask for.
    uint64_t power = 1;
    while (power * 2 <= want) power *= 2;
    std::string why;
    if (clock.quantum == want)
        why = ", as asked";
    else if (clock.quantum == power)
        why = ", as asked (PipeWire rounds a quantum down to a power of two)";
    else if (force != 0 && clock.quantum == force)
        why = ", not as asked: clock.force-quantum is " + std::to_string(force);
    else if (clock.quantum > want && minimum != 0 && clock.quantum == minimum)
        why = ", not as asked: clock.min-quantum is " + std::to_string(minimum);
    else if (clock.quantum < want)
        why = ", less than asked: another program asks for less";
    else
        why = ", not as asked: another client holds a larger one (node.force-quantum, node.lock-quantum) or the driver " +
              (clock.driver.empty() ? std::string() : settings::quoted(clock.driver) + " ") + "does";
    return s + why + xruns;
}

}  // namespace mic
