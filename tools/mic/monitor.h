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

// The monitor of the microphone this process runs, kept where it was asked
// for: linked again when its output goes and comes back (headphones
// unplugged and plugged in), moved when, with no output named, the default
// output changes (a headset connecting). A monitor another process
// switches off while its output is there stays off; one switched on from
// outside is kept as if asked for here.
class MonitorKeeper {
public:
    // `sinkKey` as --monitor takes it; empty: the default output.
    MonitorKeeper(PipeWire& pw, uint32_t micNode, std::string sinkKey);
    bool on() const { return monitorOn(pw_, mic_); }
    // Switches it on (false with the reason when there is no such output) or off.
    bool turn(bool on, std::string& error);
    // Whether the graph has moved away from what is wanted; cheap, for the
    // loop's wake-up check (it asks the daemon nothing).
    bool stale();
    // Brings the links back to what is wanted. False with the reason when
    // that failed; the monitor is then off until asked for again.
    bool follow(std::string& error);

private:
    uint32_t linkedSink() const;
    PipeWire& pw_;
    uint32_t mic_;
    std::string key_;
    bool wanted_ = false;
    uint32_t sink_ = 0;  // the output it was linked to
};

}  // namespace mic
