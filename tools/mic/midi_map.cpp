#include "tools/mic/midi_map.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace mic {
namespace {

constexpr size_t kMaxMapFile = 64 * 1024;

}  // namespace

// General MIDI's meanings where one fits: volume, the modulation wheel,
// expression, a sound controller (timbre), the effect depths (chorus,
// reverb); the general-purpose switches 80 and 81 for latching switches; the
// sustain, sostenuto and soft pedals (momentary footswitches) for presses.
const char* const kDefaultMidiMap =
    "7 output\n"
    "1 possession\n"
    "11 mix\n"
    "71 throat\n"
    "93 horde\n"
    "91 crypt\n"
    "80 rasp\n"
    "81 bypass\n"
    "64 bypass press\n"
    "67 rasp press\n"
    "66 voice press\n";

namespace {

bool isSwitchName(const std::string& name) {
    return settings::iequals(name, "monitor") || settings::iequals(name, "gate");
}

// What one line binds, or the reason it binds nothing.
bool parseLine(const settings::Catalogue& cat, const std::string& line, int& controller, MidiBinding& b,
               std::string& why) {
    std::istringstream in(line);
    std::string number, name, extra, more;
    in >> number >> name >> extra >> more;
    if (name.empty()) {
        why = "needs CONTROLLER NAME [press]";
        return false;
    }
    if (!more.empty() || (!extra.empty() && !settings::iequals(extra, "press"))) {
        why = "takes CONTROLLER NAME [press], not " + settings::quoted(settings::trim(line));
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(number.c_str(), &end, 10);
    if (number.empty() || *end != '\0' || errno != 0 || n < 0 || n >= kMidiControllers) {
        why = "controller " + settings::quoted(number) + " is not one of 0 to 119 (120 to 127 are channel mode messages)";
        return false;
    }
    controller = static_cast<int>(n);
    const bool press = !extra.empty();
    b = MidiBinding{};
    if (isSwitchName(name)) {
        b.action = press ? MidiBinding::Action::Press : MidiBinding::Action::Switch;
        b.target = settings::iequals(name, "monitor") ? "monitor" : "gate";
        return true;
    }
    const settings::ParamDesc* p = settings::findParam(cat.params(), name);
    if (p == nullptr) {
        why = "no control " + settings::quoted(name) + "; it takes " + settings::paramNames(cat.params()) +
              ", monitor, gate";
        return false;
    }
    b.target = p->id;
    const ovra::ParamInfo& info = cat.info(p->index);
    if (p == cat.voice()) {
        b.voice = true;
        b.action = press ? MidiBinding::Action::Press : MidiBinding::Action::Level;
        return true;
    }
    if (p->steps.size() == 2) {
        b.action = press ? MidiBinding::Action::Press : MidiBinding::Action::Switch;
        return true;
    }
    if (p->stepped() || press) {
        why = p->name + (press ? " is a level, not a switch: a press toggles only a switch or steps the voice"
                               : " cannot be mapped");
        return false;
    }
    b.action = MidiBinding::Action::Level;
    b.low = info.minValue;
    b.high = info.maxValue;
    return true;
}

std::string number(float v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", static_cast<double>(v));
    // The set parser reads numbers with a point in any locale; %g gives one
    // only where the C library's locale has it, so the comma is mended.
    for (char& c : buf)
        if (c == ',') c = '.';
    return buf;
}

}  // namespace

bool parseMidiMap(const settings::Catalogue& cat, const std::string& text, const std::string& origin, MidiMap& out,
                  std::string& error) {
    MidiMap map;
    std::istringstream in(text);
    std::string line;
    for (int lineNo = 1; std::getline(in, line); ++lineNo) {
        if (const size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        if (settings::trim(line).empty()) continue;
        int controller = 0;
        MidiBinding b;
        std::string why;
        if (parseLine(cat, line, controller, b, why) && map.controllers[static_cast<size_t>(controller)].action !=
                                                            MidiBinding::Action::None)
            why = "controller " + std::to_string(controller) + " is mapped twice";
        if (!why.empty()) {
            error = origin + ":" + std::to_string(lineNo) + ": " + why;
            return false;
        }
        map.controllers[static_cast<size_t>(controller)] = b;
    }
    out = map;
    return true;
}

bool loadMidiMap(const settings::Catalogue& cat, const std::string& path, MidiMap& out, std::string& error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = "cannot read the MIDI map " + settings::quoted(path) + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    std::string text;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        char buf[4096];
        ssize_t n = 0;
        while (text.size() <= kMaxMapFile && (n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        ok = n >= 0;
    }
    close(fd);
    if (!ok) {
        error = "the MIDI map " + settings::quoted(path) + " is not a readable regular file";
        return false;
    }
    if (text.size() > kMaxMapFile) {
        error = "the MIDI map " + settings::quoted(path) + " is longer than 64 KiB";
        return false;
    }
    return parseMidiMap(cat, text, settings::quoted(path), out, error);
}

bool parseMidiChannel(const std::string& text, int& channel, std::string& error) {
    const std::string t = settings::trim(text);
    if (settings::iequals(t, "omni")) {
        channel = -1;
        return true;
    }
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(t.c_str(), &end, 10);
    if (t.empty() || *end != '\0' || errno != 0 || n < 1 || n > 16) {
        error = "--midi-channel takes 1 to 16 or omni, not " + settings::quoted(text);
        return false;
    }
    channel = static_cast<int>(n - 1);
    return true;
}

bool MidiWords::word(const MidiMessage& m, std::string& out) {
    if (channel_ >= 0 && m.channel != channel_) return false;
    if (m.kind == MidiMessage::Kind::ProgramChange) {
        if (m.number >= 12) return false;
        out = "voice=" + std::to_string(m.number);
        return true;
    }
    if (m.number >= kMidiControllers) return false;
    const MidiBinding& b = map_.controllers[m.number];
    bool& held = pressed_[m.channel][m.number];
    const bool on = m.value >= 64;
    switch (b.action) {
        case MidiBinding::Action::None:
            return false;
        case MidiBinding::Action::Level:
            out = b.target + "=" +
                  (b.voice ? std::to_string(m.value * 12 / 128)
                           : number(b.low + (b.high - b.low) * static_cast<float>(m.value) / 127.0f));
            return true;
        case MidiBinding::Action::Switch:
            out = b.target + "=" + (b.target == "monitor" || b.target == "gate" ? (on ? "on" : "off") : (on ? "1" : "0"));
            return true;
        case MidiBinding::Action::Press: {
            const bool pressed = on && !held;
            held = on;
            if (!pressed) return false;
            out = b.target + (b.voice ? "=next" : "=toggle");
            return true;
        }
    }
    return false;
}

std::string wordName(const std::string& word) { return word.substr(0, word.find('=')); }

bool wordIsValue(const std::string& word) {
    const std::string v = word.substr(word.find('=') + 1);
    return v != "toggle" && v != "next";
}

}  // namespace mic
