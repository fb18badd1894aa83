#include "tools/mic/midi_control.h"

#include <cstdio>

#include <CLI/CLI.hpp>

namespace mic {

const char* const kMidiHelp =
    "MIDI (--midi [NAME]): an input port NODE.midi:midi_in, linked from NAME (a MIDI output's node or port\n"
    "name, description or alias) or, without NAME, from every MIDI device PipeWire bridges from ALSA.\n"
    "Program change 0..11 picks that voice (12 and above are ignored). Control changes by the map\n"
    "(--midi-map FILE replaces it; lines CONTROLLER NAME [press]): 7 output, 1 possession, 11 mix,\n"
    "71 throat, 93 horde, 91 crypt (0..127 over 0..100 %); 80 rasp, 81 bypass (64 and above on);\n"
    "presses of a momentary pedal: 64 toggles bypass, 67 toggles rasp, 66 the next voice.";

CLI::Option* addMidiOptions(CLI::App& app, MidiOptions& o) {
    CLI::Option* midi = app.add_option("--midi", o.source, "Take MIDI: program change picks the voice, control "
                                                           "changes move the controls (from NAME, or every MIDI device)")
                            ->expected(0, 1)
                            ->type_name("[NAME]");
    app.add_option("--midi-channel", o.channel, "With --midi: the MIDI channel to follow, 1 to 16, or omni (the default)")
        ->type_name("1..16|omni");
    app.add_option("--midi-map", o.mapFile, "With --midi: the control-change map, lines CONTROLLER NAME [press]")
        ->type_name("FILE");
    return midi;
}

bool checkMidiOptions(const MidiOptions& o, const settings::Catalogue& cat, std::string& error) {
    int channel = 0;
    if (!parseMidiChannel(o.channel, channel, error)) return false;
    MidiMap map;
    if (!o.mapFile.empty() && !loadMidiMap(cat, o.mapFile, map, error)) return false;
    if (!o.on && (o.channel != "omni" || !o.mapFile.empty())) {
        error = "--midi-channel and --midi-map go with --midi";
        return false;
    }
    return true;
}

bool midiSourceExists(const PipeWire& pw, const std::string& source, std::string& error) {
    if (source.empty() || !MidiSources{source}.matching(pw, "").empty()) return true;
    const std::string all = MidiSources::all(pw, "");
    error = "no MIDI output " + settings::quoted(source) + " in PipeWire; " +
            (all.empty() ? std::string("it has none") : "the MIDI outputs are " + all);
    return false;
}

std::unique_ptr<MidiControl> MidiControl::start(PipeWire& pw, const MidiOptions& o, const settings::Catalogue& cat,
                                                const std::string& node, RequestQueue& queue, std::string& error,
                                                int& code) {
    code = 2;
    int channel = -1;
    MidiMap map;
    if (!parseMidiChannel(o.channel, channel, error)) return nullptr;
    if (o.mapFile.empty() ? !parseMidiMap(cat, kDefaultMidiMap, "the default MIDI map", map, error)
                          : !loadMidiMap(cat, o.mapFile, map, error))
        return nullptr;
    std::unique_ptr<MidiControl> c(new MidiControl(map, channel));
    c->sources_.source = o.source;
    c->ownNode_ = node + ".midi";
    c->queue_ = &queue;
    if (!midiSourceExists(pw, o.source, error)) return nullptr;
    code = 1;
    MidiControl* self = c.get();
    c->input_ = MidiInput::open(pw, c->ownNode_, "Gravemaw MIDI control of " + node,
                                [self](const std::vector<uint8_t>& bytes) { self->take(bytes); }, error);
    if (c->input_ == nullptr) return nullptr;
    // Until the node is in the registry with its port, nothing can be linked.
    pw.iterateUntil([&] { return midiInputPort(pw, c->ownNode_) != 0 || pw.broken(); }, 3000);
    if (!c->link(pw, error)) return nullptr;
    code = 0;
    return c;
}

bool MidiControl::linkDue(const PipeWire& pw) const { return !unlinkedMidiSources(pw, sources_, ownNode_).empty(); }

bool MidiControl::link(PipeWire& pw, std::string& error) {
    const uint32_t input = midiInputPort(pw, ownNode_);
    for (const uint32_t out : unlinkedMidiSources(pw, sources_, ownNode_))
        if (!pw.createLink(out, input, error)) return false;
    return true;
}

std::string MidiControl::banner() const {
    return "MIDI in " + ownNode_ + ":midi_in, from " +
           (sources_.source.empty() ? std::string("every MIDI device") : settings::quoted(sources_.source)) +
           " (program change: the voice; see --help for the controllers)";
}

// Parsed and mapped on the loop. Within one batch a level's later value
// replaces its earlier one that still waits (a knob turned fast sends many),
// so that a stream of a thousand events a second costs the microphone one
// change per control and wake-up; presses and program changes all count.
void MidiControl::take(const std::vector<uint8_t>& bytes) {
    batch_.clear();
    MidiMessage m;
    std::string word;
    for (const uint8_t b : bytes) {
        if (!parser_.feed(b, m) || !words_.word(m, word)) continue;
        if (wordIsValue(word)) {
            const std::string name = wordName(word);
            for (auto it = batch_.rbegin(); it != batch_.rend(); ++it) {
                if (wordName(*it) != name) continue;
                if (wordIsValue(*it)) batch_.erase(std::next(it).base());
                break;
            }
        }
        batch_.push_back(word);
    }
    for (const std::string& w : batch_) {
        const bool posted = queue_->post(Request{w, [this](const std::string& why) {
                                                     if (why == lastRefusal_) return;
                                                     lastRefusal_ = why;
                                                     std::fprintf(stderr, "gravemaw-mic: MIDI: %s\n", why.c_str());
                                                 }});
        if (!posted) break;  // the loop is behind: the rest of this batch goes
    }
}

}  // namespace mic
