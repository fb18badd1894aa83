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
};

// The node.name of the microphone for a description: "gravemaw_" and the
// description in lower case with runs of other characters as one '_'.
std::string nodeNameFor(const std::string& description);
std::string captureNodeNameFor(const std::string& description);

// A string in PipeWire's configuration syntax: quoted, with quotes and
// backslashes escaped. Control characters have no place in a name and are
// refused earlier (see validName).
std::string configString(const std::string& s);
// Whether a name or description can go into the configuration.
bool validName(const std::string& s);

// The value of a control in the configuration: the shortest text that reads
// back as the same float.
std::string configNumber(float v);

// The module's arguments: the object that pw_context_load_module takes.
std::string moduleArgs(const MicConfig& config);
// A complete file for ~/.config/pipewire/pipewire.conf.d/ that loads the same
// module with the same arguments when PipeWire starts. `note` lines are put
// in front as comments.
std::string confFragment(const MicConfig& config, const std::vector<std::string>& note);

}  // namespace mic
