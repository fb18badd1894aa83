// What each of Gravemaw's voices is like, one line each, made from the
// engine's own table of the voices' constants (dsp/voice_character.h), so
// the words cannot drift from the sound: the pitch layers, deep or light, how
// steady the pitch is, the throat's resonance and the crypt echo. Every
// command's --list and any page that presents the voices show these lines.
#pragma once

#include <string>
#include <vector>

namespace settings {

struct VoiceNote {
    std::string name;       // as the Voice list shows it
    std::string shortName;  // as file names and --voice take it
    std::string note;       // "very deep: pitch layers -7 (...), -12 and -12 semitones; ..."
};

// Every voice, in the order of the Voice list.
const std::vector<VoiceNote>& voiceNotes();
// The note of the voice with this name; empty for a name that is none of Gravemaw's.
std::string voiceNote(const std::string& name);

}  // namespace settings
