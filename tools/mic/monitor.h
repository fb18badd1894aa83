// Hearing oneself: the microphone's output ports linked straight to an
// output's (a sink's) playback ports. The links are the graph's own: the
// sink takes the transformed voice in the same cycle the microphone makes
// it, with no buffer of ours between them. They are made by the daemon and
// linger, so `gravemaw-mic set monitor=on` from a hotkey leaves them
// behind, and they go with the microphone's nodes. Whether a microphone is
// monitored is read from the graph itself: any link from its output to an
// Audio/Sink node, so every process agrees on it without a state of its own.
#pragma once

#include <cstdint>
#include <string>

#include "tools/mic/pipewire_client.h"

namespace mic {

// The sink `key` names (its node.name, then serial or id, then
// description), or with an empty key the default output. False with a
// one-line reason when there is none.
bool findMonitorSink(PipeWire& pw, const std::string& key, NodeEntry& out, std::string& error);
bool monitorOn(const PipeWire& pw, uint32_t micNode);
// Links the microphone's output to the sink channel by channel (a mono
// sink takes both), waiting up to `timeoutMs` for the microphone's ports.
bool startMonitor(PipeWire& pw, uint32_t micNode, const NodeEntry& sink, int timeoutMs, std::string& error);
// Removes every link from the microphone's output to a sink.
bool stopMonitor(PipeWire& pw, uint32_t micNode, std::string& error);
// The node id of the microphone named `node` (its Audio/Source); 0 when none.
uint32_t micNodeId(const PipeWire& pw, const std::string& node);

}  // namespace mic
