// MIDI control: the fuzzer's bytes as a control-change map's text and a MIDI
// byte stream. Any map text is taken or refused with one line; any stream
// parses, and every word it makes is one `gravemaw-mic set` takes: a value
// the catalogue resolves without a warning, or a step of a stepped
// parameter (toggle of a switch, next of the voice).
//   byte 0: the channel followed (0..15, else omni); byte 1: where the map's
//   text ends and the stream begins (a share of the rest)
#include <memory>
#include <string>

#include "effect/gravemaw.h"
#include "fuzz/fuzz_support.h"
#include "tools/mic/midi_map.h"
#include "tools/mic/midi_parser.h"

namespace {

struct Fixture {
    std::unique_ptr<gravemaw::Gravemaw> fx = std::make_unique<gravemaw::Gravemaw>();
    settings::Catalogue cat{fx->params(), fx->descriptor().name};
    mic::MidiMap defaults;
    Fixture() {
        std::string error;
        FUZZ_CHECK(mic::parseMidiMap(cat, mic::kDefaultMidiMap, "default", defaults, error));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture f;
    if (size < 2) return 0;
    const int channel = data[0] < 16 ? data[0] : -1;
    const size_t rest = size - 2;
    const size_t split = rest * data[1] / 255;
    const std::string text(reinterpret_cast<const char*>(data + 2), split);
    mic::MidiMap map;
    std::string error;
    if (!mic::parseMidiMap(f.cat, text, "map", map, error)) {
        FUZZ_CHECK(error.rfind("map:", 0) == 0 && error.find('\n') == std::string::npos);
        map = f.defaults;
    }
    mic::MidiWords words(map, channel);
    mic::MidiParser parser;
    mic::MidiMessage m;
    std::string word;
    for (size_t i = 2 + split; i < size; ++i) {
        if (!parser.feed(data[i], m)) continue;
        FUZZ_CHECK(m.channel < 16 && m.number < 128 && m.value < 128);
        if (!words.word(m, word)) continue;
        FUZZ_CHECK(channel < 0 || m.channel == channel);
        const std::string name = mic::wordName(word);
        if (name == "monitor" || name == "gate") continue;  // the microphone's own, not the plug-in's
        const std::string value = word.substr(name.size() + 1);
        const settings::ParamDesc* p = settings::findParam(f.cat.params(), name);
        FUZZ_CHECK(p != nullptr);
        if (value == "toggle") {
            FUZZ_CHECK(p->steps.size() == 2);
        } else if (value == "next") {
            FUZZ_CHECK(p == f.cat.voice());
        } else {
            settings::Setting s;
            std::string warning;
            FUZZ_CHECK(f.cat.resolve(name, value, s, error, &warning) && warning.empty());
        }
    }
    return 0;
}
