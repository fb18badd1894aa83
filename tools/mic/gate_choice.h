// The noise gate in front of the voice as the microphone takes it: off, or on
// at a threshold in dBFS within the gate's range (`--gate -45`, `--gate off`,
// `set gate=...`, the key g). Its controls in the filter graph are the Props
// params "gate:<symbol>", beside Gravemaw's.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace mic {

// The filter graph's name for the gate.
constexpr const char* kGateNode = "gate";

struct GateChoice {
    bool on = false;
    float thresholdDb;  // kept while off, for the key that switches it on again

    GateChoice();
};

// "off" (any case) or a number of dBFS within the gate's threshold range; a
// number outside it, or anything else, is refused with a one-line message
// naming `what` (the option or setting the text came from).
bool parseGateChoice(const std::string& what, const std::string& text, GateChoice& out, std::string& error);

// "Gate -45 dBFS" or "Gate off".
std::string gateStatus(const GateChoice& g);

// The gate's controls in the graph, as (Props name, value).
std::vector<std::pair<std::string, float>> gateControls(const GateChoice& g);
// Takes what a report of the graph's controls says of the gate, the threshold
// limited to its range; true when that changed anything.
bool takeGateControls(const std::vector<std::pair<std::string, float>>& reported, GateChoice& g);

}  // namespace mic
