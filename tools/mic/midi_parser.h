// A MIDI 1.0 byte stream into the channel messages the microphone acts on
// (program change, control change), as MIDI's rules say a receiver reads it:
//   - a status byte (0x80..0xEF) starts a channel message and becomes the
//     running status: data bytes that follow a complete message start another
//     of the same kind;
//   - a status byte in the middle of a message drops the part read so far;
//   - real-time bytes (0xF8..0xFF: clock, start, stop, active sensing, reset)
//     may come between any two bytes, even inside a message, and change
//     nothing of it;
//   - system exclusive (0xF0 up to 0xF7 or the next status byte) and the
//     system common messages (0xF1..0xF6) are skipped with their data bytes,
//     and clear the running status; 0xF4, 0xF5 and a stray 0xF7 likewise;
//   - data bytes with no status to belong to are ignored.
// No allocation; any byte sequence is safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mic {

struct MidiMessage {
    enum class Kind : uint8_t { ProgramChange, ControlChange };
    Kind kind = Kind::ControlChange;
    uint8_t channel = 0;  // 0..15 (MIDI's channel 1 is 0)
    uint8_t number = 0;   // the program, or the controller
    uint8_t value = 0;    // the controller's value; 0 for a program change
};

class MidiParser {
public:
    // Reads one byte; true with `out` set when it completes a message the
    // microphone acts on (channel messages of other kinds are read and
    // dropped).
    bool feed(uint8_t byte, MidiMessage& out);
    // As after a reset: no running status, nothing pending.
    void reset();

private:
    // The running status; 0 when there is none (after system exclusive or a
    // system common message, whose data bytes are then skipped as bytes
    // with no status).
    uint8_t status_ = 0;
    uint8_t data_[2] = {};
    uint8_t have_ = 0;  // data bytes of the current message read so far
};

// The data bytes a channel message of that status byte carries.
inline int midiDataBytes(uint8_t status) {
    const uint8_t kind = status & 0xF0;
    return kind == 0xC0 || kind == 0xD0 ? 1 : 2;
}

}  // namespace mic
