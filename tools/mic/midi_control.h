// MIDI control of a microphone: --midi [NAME], --midi-channel, --midi-map, and
// what runs on the loop with them: the MIDI input, the stream parser and the
// map, whose words go into the same queue the page's and OSC's requests take
// to the microphone (the same words `gravemaw-mic set` takes).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/mic/midi_input.h"
#include "tools/mic/midi_map.h"
#include "tools/mic/pipewire_client.h"
#include "tools/mic/remote.h"
#include "tools/settings/settings.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace mic {

struct MidiOptions {
    bool on = false;          // --midi given
    std::string source;       // its NAME; empty: the ALSA bridge's outputs
    std::string channel = "omni";
    std::string mapFile;      // --midi-map; empty: the default map
};

// --midi [NAME], --midi-channel, --midi-map on `app`; the --midi option, whose
// count says whether it was given.
CLI::Option* addMidiOptions(CLI::App& app, MidiOptions& o);
// The map and channel rules for --help.
extern const char* const kMidiHelp;
// Checks the channel and the map file before anything starts; false with one
// line (refused values: exit 2).
bool checkMidiOptions(const MidiOptions& o, const settings::Catalogue& cat, std::string& error);

// Whether --midi NAME names a MIDI output PipeWire has now; false with one
// line naming the outputs there are (refused: exit 2). True for no NAME.
bool midiSourceExists(const PipeWire& pw, const std::string& source, std::string& error);

class MidiControl {
public:
    // The input node NODE.midi beside the microphone `node`, linked from the
    // outputs --midi names. `code` is 2 when a NAME names no MIDI output.
    static std::unique_ptr<MidiControl> start(PipeWire& pw, const MidiOptions& o, const settings::Catalogue& cat,
                                              const std::string& node, RequestQueue& queue, std::string& error,
                                              int& code);
    // The loop: whether an output it takes is not linked yet (one appeared).
    bool linkDue(const PipeWire& pw) const;
    bool link(PipeWire& pw, std::string& error);
    // The line to print once.
    std::string banner() const;

private:
    MidiControl(const MidiMap& map, int channel) : words_(map, channel) {}
    void take(const std::vector<uint8_t>& bytes);

    std::unique_ptr<MidiInput> input_;
    MidiParser parser_;
    MidiWords words_;
    MidiSources sources_;
    std::string ownNode_;
    RequestQueue* queue_ = nullptr;
    std::vector<std::string> batch_;
    std::string lastRefusal_;
};

}  // namespace mic
