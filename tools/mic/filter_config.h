// The filter-chain configuration of one virtual microphone: PipeWire's
// filter-chain module runs the Gravemaw LV2 plug-in between a capture stream
// (from the chosen source, or the default one) and a playback stream that is
// an Audio/Source node of its own, the microphone applications pick. The
// noise gate runs in front of Gravemaw in the same graph, switched off
// unless asked for (off, it hands on the input bit for bit).
#pragma once

#include <string>
#include <vector>

#include "tools/mic/gate_choice.h"
#include "tools/mic/latency.h"

namespace mic {

// The filter graph's name for the plug-in: its controls are the Props
// params "gravemaw:<symbol>" of the capture node.
constexpr const char* kGraphNode = "gravemaw";
// A property of both streams naming the microphone's node: how `gravemaw-mic
// set` finds a running one, also one loaded from PipeWire's configuration.
constexpr const char* kMarkerKey = "gravemaw.mic";
constexpr const char* kDefaultDescription = "Gravemaw microphone";

struct MicConfig {
    std::string description = kDefaultDescription;  // what applications show
    std::string source;                             // a source's node.name; empty: the default source
    std::vector<std::string> symbols;               // the control ports, in port order
    std::vector<float> controls;                    // their plain values
    GateChoice gate;
    Latency latency;  // the quantum both nodes ask for; none: left to others
    bool match = false;  // level-matched voices: the gain stage after Gravemaw at the voice's gain
};

// The node.name of the microphone for a description: "gravemaw_" and the
// description in lower case with runs of other characters as one '_'.
std::string nodeNameFor(const std::string& description);
std::string captureNodeNameFor(const std::string& description);

// A string in PipeWire's configuration syntax: quoted, with quotes and
// backslashes escaped, and every byte PipeWire's parser refuses in a string
// (control characters, DEL, bytes that are not UTF-8) written as \u00XX, so
// that whatever it holds it stays one string. Names are refused earlier
// when they have such bytes (see validName); texts from elsewhere (a node
// name PipeWire reports) pass through here too.
std::string configString(const std::string& s);
// A `#` comment line's text, with every control character, DEL and byte
// that is not UTF-8 written as an escape (\n, \xNN) as settings::quoted
// writes them, so nothing can end the comment early. Paths and names in a
// comment are put in settings::quoted first, as messages show them.
std::string commentText(const std::string& s);
// A name or path from the system (PipeWire, the environment) in a message:
// as it is when it holds nothing to escape, else as settings::quoted shows it.
std::string shownText(const std::string& s);
// Whether a name or description can go into the configuration: not empty,
// at most kMaxName bytes, UTF-8 without control characters.
constexpr size_t kMaxName = 256;
bool validName(const std::string& s);

// The value of a control in the configuration: the shortest text that reads
// back as the same float.
std::string configNumber(float v);

// The module's arguments: the object that pw_context_load_module takes.
std::string moduleArgs(const MicConfig& config);
// A complete file for ~/.config/pipewire/pipewire.conf.d/ that loads the same
// module with the same arguments when PipeWire starts. `note` lines are put
// in front as comments, each through commentText's rule: a line holding a
// newline or another control character is escaped, never split.
std::string confFragment(const MicConfig& config, const std::vector<std::string>& note);

}  // namespace mic
