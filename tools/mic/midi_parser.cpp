#include "tools/mic/midi_parser.h"

namespace mic {

bool MidiParser::feed(uint8_t byte, MidiMessage& out) {
    if (byte >= 0xF8) return false;  // real time: between any two bytes, changes nothing
    if (byte >= 0xF0) {
        // System exclusive, its end, system common: no channel message runs
        // on after them, and their data bytes belong to no channel.
        reset();
        return false;
    }
    if (byte >= 0x80) {
        status_ = byte;
        have_ = 0;
        return false;
    }
    if (status_ == 0) return false;
    data_[have_++] = byte;
    if (have_ < midiDataBytes(status_)) return false;
    have_ = 0;  // the status runs on for the next message
    const uint8_t kind = status_ & 0xF0;
    out.channel = status_ & 0x0F;
    if (kind == 0xC0) {
        out.kind = MidiMessage::Kind::ProgramChange;
        out.number = data_[0];
        out.value = 0;
        return true;
    }
    if (kind == 0xB0) {
        out.kind = MidiMessage::Kind::ControlChange;
        out.number = data_[0];
        out.value = data_[1];
        return true;
    }
    return false;
}

void MidiParser::reset() {
    status_ = 0;
    have_ = 0;
}

}  // namespace mic
