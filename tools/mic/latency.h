// The quantum a microphone asks PipeWire for. The graph runs at the
// smallest quantum any running node asks for (node.latency), within the
// daemon's clock.min-quantum and clock.max-quantum, unless the "settings"
// metadata's clock.force-quantum fixes it; a recorder that asks for 100 ms
// would otherwise set the delay of the voice. The microphone's nodes ask for
// `--latency MS` as FRAMES/RATE at the graph's rate; 0 asks for nothing.
#pragma once

#include <cstdint>
#include <string>

namespace mic {

// The rate a latency is counted at when no daemon tells its own.
constexpr uint32_t kReferenceRate = 48000;
// What the microphone asks for unless told, in frames at the reference
// rate: the smallest quantum at which one microphone records without
// dropouts on a loaded machine, as bench/mic-quantum-latency.py measures it
// (README, "Latency").
constexpr uint32_t kDefaultLatencyFrames = 512;
// The largest quantum PipeWire takes (its clock.quantum-limit's default).
constexpr uint32_t kMaxQuantum = 8192;
// --latency's range in ms besides 0: from a tenth of a millisecond to the
// largest quantum at the reference rate.
constexpr double kMinLatencyMs = 0.1;
constexpr double kMaxLatencyMs = 170.0;

struct Latency {
    uint32_t frames = 0;  // 0: none asked
    uint32_t rate = kReferenceRate;
    bool any() const { return frames > 0; }
    double ms() const { return rate == 0 ? 0.0 : 1000.0 * frames / rate; }
};

// The default, counted at `rate`.
Latency defaultLatency(uint32_t rate);
// "--latency" text: 0, or kMinLatencyMs..kMaxLatencyMs; false with the one-line message.
bool parseLatencyMs(const std::string& what, const std::string& text, double& ms, std::string& error);
// `ms` as whole frames at `rate` (rounded, at least one, at most kMaxQuantum).
Latency latencyAt(double ms, uint32_t rate);
// "256/48000", as node.latency takes it; "0" for none.
std::string latencyValue(const Latency& l);
// node.latency's FRAMES/RATE (or "0"); false for anything else.
bool parseLatencyValue(const std::string& text, Latency& out);
// The node.latency property as PipeWire serialises properties: the line
// `"node.latency": "256/48000"` for the configuration.
std::string latencyProperty(const Latency& l);
// "Latency 256 frames (5.3 ms)" or "Latency left to other programs".
std::string latencyStatus(const Latency& l);

class PipeWire;
// The graph's rate: the "settings" metadata's clock.rate, else kReferenceRate.
uint32_t graphRate(PipeWire& pw);
// What status says of a running microphone's quantum (`node` one of its
// nodes, `asked` what it asks for): the quantum the graph runs at, and when
// that is not what it asks for, why (clock.force-quantum, clock.min-quantum,
// another client).
std::string quantumReport(PipeWire& pw, uint32_t node, const Latency& asked);

}  // namespace mic
