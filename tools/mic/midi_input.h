// The microphone's MIDI input: a PipeWire filter node of its own with one
// MIDI input port ("NODE.midi:midi_in"), to which PipeWire's bridge of ALSA's
// MIDI devices (or any MIDI output: a player, a patchbay's link) connects.
//
// The filter runs on a connection of its own, so its process callback runs
// on that connection's data thread, never on the thread that carries the
// microphone's audio. It only copies each cycle's MIDI bytes into a ring of
// fixed size and wakes the loop once; parsing, mapping and sending happen on
// the loop. A cycle that finds the ring full drops whole events (the stream
// parser then resynchronises at the next status byte) and counts them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/mic/pipewire_client.h"

namespace mic {

class MidiInput {
public:
    // The filter's node is `nodeName` (with `description`), on `pw`'s loop;
    // `onBytes` gets, on the loop, the bytes received since its last call.
    static std::unique_ptr<MidiInput> open(PipeWire& pw, const std::string& nodeName, const std::string& description,
                                           std::function<void(const std::vector<uint8_t>&)> onBytes,
                                           std::string& error);
    ~MidiInput();
    MidiInput(const MidiInput&) = delete;
    MidiInput& operator=(const MidiInput&) = delete;

    // Events dropped because the loop fell behind, since the start.
    uint64_t dropped() const;

    struct Impl;

private:
    MidiInput() = default;
    std::unique_ptr<Impl> impl_;
};

// Which MIDI outputs the input is linked from: those `source` names (a node's
// name or description, a port's "NODE:PORT" name or alias), or with no
// `source` every output of PipeWire's bridge of ALSA's MIDI devices.
struct MidiSources {
    std::string source;  // empty: the bridge's outputs
    // The MIDI output ports of the graph that it names now.
    std::vector<uint32_t> matching(const PipeWire& pw, const std::string& ownNode) const;
    // "'a', 'b'": every MIDI output there is, for a message.
    static std::string all(const PipeWire& pw, const std::string& ownNode);
};

// The input port of the node `ownNode`; 0 while the registry has none.
uint32_t midiInputPort(const PipeWire& pw, const std::string& ownNode);
// The outputs `sources` names that are not linked to that port yet.
std::vector<uint32_t> unlinkedMidiSources(const PipeWire& pw, const MidiSources& sources, const std::string& ownNode);

}  // namespace mic
