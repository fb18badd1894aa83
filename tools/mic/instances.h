// The Gravemaw microphones PipeWire has now: every capture stream that
// carries the marker property, wherever its filter-chain runs (a
// gravemaw-mic process, or PipeWire's daemon loading an installed one).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/mic/pipewire_client.h"

namespace mic {

struct Instance {
    uint32_t capture = 0;     // the capture stream's node id
    std::string node;         // the microphone's node.name
    std::string description;  // what applications show
    std::string target;       // the capture's target.object, when it names a source
    uint32_t client = 0;      // the client that made the capture stream
    std::string latency;      // the capture's node.latency ("256/48000"), empty when it asks for none
};

std::vector<Instance> runningInstances(PipeWire& pw);

// The source a microphone given no --source takes. The default source it
// follows (`source` empty), unless that is a Gravemaw microphone, whose
// voice would go through the effect again: then the real source behind it
// (its capture's target, through any chain of them), else the first source
// that is no Gravemaw microphone. `said` names what it took, for the
// command to show. False with `error` when every source is one of them.
// `self`: the node name of the microphone being made (never its own source).
bool sourceBesideGravemaw(PipeWire& pw, const std::string& self, std::string& source, std::string& said,
                          std::string& error);

}  // namespace mic
