// What MIDI messages do to the microphone, in the words `gravemaw-mic set`
// takes, so that they go the one way every other control goes:
//   program change N      voice=N for the voices 0..11; 12 and above are
//                         ignored (a controller's higher programs select
//                         nothing rather than wrap round to a voice)
//   a control change      by the map: a level (value 0..127 over the
//                         parameter's range), a switch (64 and above on,
//                         below off) or a press (a momentary pedal: each
//                         step from below 64 to 64 or above toggles, or
//                         steps the voice)
// The default map (kDefaultMidiMap) is replaced wholly by a map file of lines
// "CONTROLLER NAME [press]" (# starts a comment).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/mic/midi_parser.h"
#include "tools/settings/settings.h"

namespace mic {

struct MidiBinding {
    enum class Action : uint8_t { None, Level, Switch, Press };
    Action action = Action::None;
    std::string target;  // a parameter's identifier, or monitor, gate
    float low = 0.0f, high = 0.0f;  // Level: the range the values 0..127 cover
    bool voice = false;  // Level: 0..127 over the twelve voices; Press: the next voice
};

// Controllers 0..119; 120..127 are MIDI's channel mode messages.
constexpr int kMidiControllers = 120;

struct MidiMap {
    std::array<MidiBinding, kMidiControllers> controllers;
};

// The map without a file, in its own syntax (the README and --help show it).
extern const char* const kDefaultMidiMap;

// A map's text; false with one line naming `origin`, the line and what is
// wrong when a line is bad (an unknown name, a controller outside 0..119 or
// given twice, a press on a level).
bool parseMidiMap(const settings::Catalogue& cat, const std::string& text, const std::string& origin, MidiMap& out,
                  std::string& error);
// A map file: a regular file, opened without blocking, read bounded.
bool loadMidiMap(const settings::Catalogue& cat, const std::string& path, MidiMap& out, std::string& error);

// --midi-channel: 1..16 or omni (every channel); `channel` is 0..15 or -1.
bool parseMidiChannel(const std::string& text, int& channel, std::string& error);

// Messages into words, with the pedals' state (pressed or not) kept per
// channel and controller.
class MidiWords {
public:
    MidiWords(const MidiMap& map, int channel) : map_(map), channel_(channel) {}
    // The word one message makes ("possession=50.3937", "bypass=toggle"),
    // or false when it makes none (another channel, an unmapped controller,
    // a program of no voice, a pedal held or released).
    bool word(const MidiMessage& m, std::string& out);

private:
    MidiMap map_;
    int channel_;
    std::array<std::array<bool, kMidiControllers>, 16> pressed_{};
};

// The name a word sets ("possession" of "possession=50.4"); words with the
// same name and a plain value replace each other when they wait together.
std::string wordName(const std::string& word);
// A word that sets a value (not a step: toggle, next).
bool wordIsValue(const std::string& word);

}  // namespace mic
