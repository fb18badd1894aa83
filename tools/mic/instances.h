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

}  // namespace mic
