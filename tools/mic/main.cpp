// gravemaw-mic: the voices live, as a virtual microphone on PipeWire. It
// loads PipeWire's filter-chain module into its own context, running the
// Gravemaw LV2 plug-in between a microphone and a new Audio/Source node that
// applications record from; the node lives as long as the command runs.
//   gravemaw-mic [--voice NAME|INDEX] [--set NAME=VALUE ...] [--preset NAME]
//                [--gate DBFS|off] [--source NODE] [--name TEXT]
//                [--web [ADDR:]PORT] [--osc [ADDR:]PORT] [--latency MS] [--now-file FILE] [--match-voices]
//   gravemaw-mic set NAME=VALUE ... [gate=DBFS|off] [match=on|off|toggle] [--voice ...] [--preset ...] [--name TEXT]
//   gravemaw-mic --print-config [...]
//   gravemaw-mic install [settings] [--gate DBFS|off] [--match-voices] [--source NODE] [--name TEXT] [--default]
//                        [--web [ADDR:]PORT] [--osc [ADDR:]PORT] [--service]
//   gravemaw-mic uninstall [--name TEXT] | status [--secret]
//   gravemaw-mic control --web [ADDR:]PORT [--osc [ADDR:]PORT] [--name TEXT]
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "effect/factory_presets.h"
#include "effect/gravemaw.h"
#include "tools/mic/bundle.h"
#include "tools/mic/console.h"
#include "tools/mic/controls.h"
#include "tools/mic/default_input.h"
#include "tools/mic/filter_config.h"
#include "tools/mic/gate_choice.h"
#include "tools/mic/install.h"
#include "tools/mic/latency.h"
#include "tools/mic/match_stage.h"
#include "tools/mic/instances.h"
#include "tools/mic/midi_control.h"
#include "tools/mic/monitor.h"
#include "tools/mic/name_claim.h"
#include "tools/mic/now_file.h"
#include "tools/mic/pipewire_client.h"
#include "tools/mic/set_changes.h"
#include "tools/settings/command_line.h"
#include "tools/settings/settings.h"
#include "tools/settings/voice_notes.h"

namespace fs = std::filesystem;

namespace mic {
namespace {

constexpr const char* kTool = "gravemaw-mic";
constexpr const char* kFilterChain = "libpipewire-module-filter-chain";
constexpr int kAppearMs = 5000;   // for the nodes to show up after loading
constexpr int kConfirmMs = 3000;  // for a running microphone to report new settings
constexpr const char* kNowFileHelp =
    "Write the current voice's name into FILE at every change (whole, through a file beside it), for a stream "
    "program's text source";
constexpr const char* kMatchHelp =
    "Level-matched voices: after the voice, the gain that brings it to The Abyss's loudness on speech, "
    "changed with the voice in the same cycle (set match=on|off|toggle)";
constexpr const char* kLatencyHelp =
    "The quantum its nodes ask PipeWire for, in ms at the graph's rate (default 10.667: 512 frames at 48 kHz); "
    "the graph runs at the smallest any program asks for; 0 leaves it to the other programs";

struct Failure {
    std::string message;
    int code = 1;
};

struct Options {
    std::string voice, preset, source, name = kDefaultDescription, gate;
    bool gateGiven = false;
    std::vector<std::string> sets;
    bool printConfig = false, list = false;
    bool monitor = false;     // --monitor given
    std::string monitorSink;  // its sink; empty: the default output
    bool makeDefault = false;  // the default input while it runs
    bool installed = false;    // the installed one of --name, started by install
    RemoteOptions remote;      // the control page and OSC
    MidiOptions midi;          // --midi, --midi-channel, --midi-map
    std::string latency;       // --latency MS; empty: the default
    std::string nowFile;       // --now-file FILE: the voice's name, for a stream's text source
    bool matchVoices = false;  // --match-voices: every voice at the same loudness
};

std::string selfDir() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : exe.parent_path().string();
}

// ---------------------------------------------------------------- settings

struct Plan {
    std::unique_ptr<settings::Catalogue> catalogue;
    std::vector<float> plain;        // every parameter, for a new microphone
    std::vector<bool> given;         // which ones the command line named
    std::vector<std::string> warnings;
};

std::unique_ptr<settings::Catalogue> makeCatalogue() {
    const auto fx = std::make_unique<gravemaw::Gravemaw>();
    return std::make_unique<settings::Catalogue>(fx->params(), fx->descriptor().name);
}

// Defaults, then the preset, then --set in order, then --voice: everything
// checked before anything is started.
Plan plan(const std::string& preset, const std::vector<std::string>& sets, const std::string& voice) {
    Plan p;
    p.catalogue = makeCatalogue();
    const settings::Catalogue& cat = *p.catalogue;
    p.plain = cat.defaults();
    p.given.assign(cat.size(), false);
    std::string error;
    if (!preset.empty()) {
        if (!cat.preset(preset, p.plain, error)) throw Failure{error};
        p.given.assign(cat.size(), true);
    }
    std::vector<std::pair<std::string, std::string>> requests;
    for (const std::string& s : sets) {
        std::pair<std::string, std::string> kv;
        if (!settings::splitAssignment(s, kv, error)) throw Failure{error};
        requests.push_back(kv);
    }
    if (!voice.empty()) {
        const settings::ParamDesc* vp = cat.voice();
        if (vp == nullptr) throw Failure{"Gravemaw has no Voice parameter"};
        requests.emplace_back(vp->id, voice);
    }
    for (const auto& [key, value] : requests) {
        settings::Setting s;
        std::string warning;
        if (!cat.resolve(key, value, s, error, &warning)) throw Failure{error};
        if (!warning.empty()) p.warnings.push_back(warning);
        p.plain[static_cast<size_t>(s.index)] = s.plain;
        p.given[static_cast<size_t>(s.index)] = true;
    }
    return p;
}

std::string propsName(const settings::ParamDesc& p) { return std::string(kGraphNode) + ":" + p.id; }

// "Ferryman  Output 100%  Possession 70%  ...": the voice first, then every
// other parameter with its name.
std::string statusText(const settings::Catalogue& cat, const std::vector<float>& plain) {
    std::string s;
    const settings::ParamDesc* vp = cat.voice();
    if (vp != nullptr) s = cat.display(vp->index, plain[static_cast<size_t>(vp->index)]);
    for (const settings::ParamDesc& p : cat.params()) {
        if (&p == vp) continue;
        std::string item = p.name + " " + cat.display(p.index, plain[static_cast<size_t>(p.index)]);
        if (!p.unit.empty()) item += p.unit == "%" ? p.unit : " " + p.unit;
        s += (s.empty() ? "" : "  ") + item;
    }
    return s;
}

void printList(const settings::Catalogue& cat) {
    std::printf("Parameters (--set NAME=VALUE, by name, identifier or index):\n");
    for (const settings::ParamDesc& p : cat.params())
        std::printf("  %d  %-11s %-11s %s\n", p.index, p.name.c_str(), p.id.c_str(),
                    p.stepped() && &p != cat.voice() ? p.validValues().c_str()
                    : &p == cat.voice()              ? "the voices below"
                                                     : p.validValues().c_str());
    if (const settings::ParamDesc* vp = cat.voice(); vp != nullptr) {
        std::printf("\nVoices (--voice NAME, SHORT NAME or INDEX; keys in the terminal):\n");
        static const char keys[] = "1234567890-=";
        for (size_t k = 0; k < vp->steps.size(); ++k)
            std::printf("  %2zu  %-16s key %c  %s\n", k, vp->steps[k].c_str(), k < 12 ? keys[k] : ' ',
                        settings::voiceNote(vp->steps[k]).c_str());
    }
    std::printf("\nPresets (--preset NAME or SLUG):\n");
    for (size_t k = 0; k < gravemaw::kNumFactoryPresets; ++k)
        std::printf("  %-22s %s\n", gravemaw::kFactoryPresets[k].slug, gravemaw::kFactoryPresets[k].name);
}

MicConfig micConfig(const Plan& p, const std::string& description, const std::string& source) {
    MicConfig c;
    c.description = description;
    c.source = source;
    for (const settings::ParamDesc& d : p.catalogue->params()) c.symbols.push_back(d.id);
    c.controls = p.plain;
    return c;
}

void checkName(const std::string& name) {
    if (!validName(name))
        throw Failure{"--name needs a text without control characters, not empty, at most " + std::to_string(kMaxName) +
                      " bytes of UTF-8, not " + settings::quoted(name)};
}

GateChoice gateChoice(const std::string& what, const std::string& text) {
    GateChoice g;
    std::string error;
    // As for every setting: a value refused exits 1, a value not given (empty) 2.
    if (!parseGateChoice(what, text, g, error)) throw Failure{error, settings::trim(text).empty() ? 2 : 1};
    return g;
}

// The gate=VALUE settings taken out of `sets` (the last one counts): the gate
// is a plug-in of its own beside Gravemaw's parameters.
std::optional<GateChoice> takeGateSetting(std::vector<std::string>& sets) {
    std::optional<GateChoice> gate;
    for (auto it = sets.begin(); it != sets.end();) {
        std::pair<std::string, std::string> kv;
        std::string error;
        if (settings::splitAssignment(*it, kv, error) && settings::iequals(settings::trim(kv.first), "gate")) {
            gate = gateChoice("gate", kv.second);
            it = sets.erase(it);
        } else {
            ++it;
        }
    }
    return gate;
}

// --latency's milliseconds, the default's when not given; refused with exit 2.
double latencyMs(const std::string& text) {
    if (text.empty()) return 1000.0 * kDefaultLatencyFrames / kReferenceRate;
    double ms = 0.0;
    std::string error;
    if (!parseLatencyMs("--latency", text, ms, error)) throw Failure{error, 2};
    return ms;
}

// The voice's name as the page and the overlay show it.
std::string voiceName(const settings::Catalogue& cat, const std::vector<float>& plain) {
    const settings::ParamDesc* vp = cat.voice();
    return vp == nullptr ? std::string() : cat.display(vp->index, plain[static_cast<size_t>(vp->index)]);
}

NowFile openNowFile(const std::string& path) {
    NowFile f;
    std::string error;
    if (!f.open(path, error)) throw Failure{error, 2};
    return f;
}

// ---------------------------------------------------------------- PipeWire

bool isSource(const NodeEntry& n) {
    return n.mediaClass.rfind("Audio/Source", 0) == 0 || n.mediaClass == "Audio/Duplex";
}

// The source a --source names: node.name, then serial or id, then description.
const NodeEntry* findSource(const PipeWire& pw, const std::string& key) {
    for (const auto& [id, n] : pw.nodes())
        if (isSource(n) && n.name == key) return &n;
    for (const auto& [id, n] : pw.nodes())
        if (isSource(n) && (n.serial == key || std::to_string(id) == key)) return &n;
    for (const auto& [id, n] : pw.nodes())
        if (isSource(n) && settings::iequals(n.description, key)) return &n;
    return nullptr;
}

std::string sourceList(const PipeWire& pw) {
    std::string s;
    for (const auto& [id, n] : pw.nodes()) {
        if (!isSource(n)) continue;
        s += (s.empty() ? "" : ", ") + settings::quoted(n.name);
        if (!n.description.empty() && n.description != n.name) s += " (" + settings::quoted(n.description) + ")";
    }
    return s;
}

void connectOrFail(PipeWire& pw) {
    std::string error;
    if (!pw.connect(error)) throw Failure{error};
}

// Applies reported control values to `plain`; true when any changed. A
// parameter with a value of ours on its way (`pending`) keeps it until a
// report shows it: the reports of the steps before it are already stale.
bool takeControls(const settings::Catalogue& cat, const Controls& reported, std::vector<float>& plain,
                  std::map<int32_t, float>* pending = nullptr) {
    bool changed = false;
    for (const auto& [key, value] : reported) {
        for (const settings::ParamDesc& p : cat.params()) {
            if (key != propsName(p)) continue;
            if (pending != nullptr) {
                const auto mine = pending->find(p.index);
                if (mine != pending->end()) {
                    if (mine->second != value) continue;
                    pending->erase(mine);
                }
            }
            float& slot = plain[static_cast<size_t>(p.index)];
            if (slot != value) {
                slot = value;
                changed = true;
            }
        }
    }
    return changed;
}

// ---------------------------------------------------------------- keys

const char kVoiceKeys[] = "1234567890-=";

struct KeyAction {
    char down, up;
    const char* param;
};
// Lower case lowers by five units, upper case raises.
const KeyAction kControlKeys[] = {{'p', 'P', "possession"}, {'m', 'M', "mix"},   {'t', 'T', "throat"},
                                  {'h', 'H', "horde"},      {'c', 'C', "crypt"}, {'o', 'O', "output"}};

const char* kKeyHelp =
    "keys: 1-9 0 - = voice, p/P possession, m/M mix, t/T throat, h/H horde, c/C crypt, o/O output, "
    "r rasp, b bypass, l monitor, g gate, v match voices, q quit";

// The change a key asks for, as (parameter, new plain value); none for other keys.
std::optional<std::pair<int32_t, float>> keyChange(const settings::Catalogue& cat, char key,
                                                   const std::vector<float>& plain) {
    if (const settings::ParamDesc* vp = cat.voice(); vp != nullptr) {
        for (size_t k = 0; k < sizeof kVoiceKeys - 1 && k < vp->steps.size(); ++k)
            if (key == kVoiceKeys[k]) return std::make_pair(vp->index, cat.step(vp->index, k).plain);
    }
    for (const KeyAction& a : kControlKeys) {
        if (key != a.down && key != a.up) continue;
        const settings::ParamDesc* p = settings::findParam(cat.params(), a.param);
        if (p == nullptr) return std::nullopt;
        const float now = plain[static_cast<size_t>(p->index)];
        return std::make_pair(p->index, cat.limit(p->index, now + (key == a.up ? 5.0f : -5.0f)));
    }
    for (const char* toggle : {"rasp", "bypass"}) {
        if (key != toggle[0]) continue;
        const settings::ParamDesc* p = settings::findParam(cat.params(), toggle);
        if (p == nullptr) return std::nullopt;
        const float now = plain[static_cast<size_t>(p->index)];
        return std::make_pair(p->index, now >= 0.5f ? 0.0f : 1.0f);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- commands

void blockStopSignals() {
    // Blocked in every thread PipeWire starts, and taken on the loop instead.
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// A report of the graph's controls into Gravemaw's values and the gate's,
// each kept while a change of ours is on its way; true when any changed.
bool takeReport(const settings::Catalogue& cat, const Controls& c, std::vector<float>& current,
                std::map<int32_t, float>& pending, GateChoice& gate, bool& gatePending) {
    bool changed = takeControls(cat, c, current, &pending);
    GateChoice reported = gate;
    if (takeGateControls(c, reported) && (!gatePending || reported.on == gate.on)) {
        gate = reported;
        changed = true;
    }
    if (gatePending && reported.on == gate.on) gatePending = false;
    return changed;
}

// What a report says of level matching, kept while a change of ours is on
// its way; true when it changed.
bool takeMatchReport(const Controls& c, bool& match, bool& matchPending) {
    bool reported = match;
    const bool differs = takeMatchControls(c, reported);
    if (matchPending) {
        if (!differs) matchPending = false;
        return false;
    }
    match = reported;
    return differs;
}

// Whether a report shows the match stage at another gain than the voice's
// while matching is on: a voice some other client changed (pw-cli), whose
// gain then follows as soon as the loop runs.
bool matchGainsStale(const settings::Catalogue& cat, const Controls& c, const std::vector<float>& current, bool match,
                     bool matchPending) {
    return match && !matchPending && !matchGainsHold(c, true, voiceIndexOf(cat, current));
}

// The match stage's gains for the voice in `plain`, added to a batch that
// changes the voice while matching is on: both go out in one Props update,
// so that the voice and its gain land in the same cycle.
void addMatchGains(const settings::Catalogue& cat, const std::vector<float>& plain, bool match, Controls& batch) {
    const settings::ParamDesc* vp = cat.voice();
    if (!match || vp == nullptr) return;
    for (const auto& [key, value] : batch)
        if (key == propsName(*vp)) {
            for (const auto& g : matchGains(true, voiceIndexOf(cat, plain))) batch.push_back(g);
            return;
        }
}

// The page's and OSC's waiting requests, each in the words of `set`, sent to
// the microphone as the keys' are; a refusal goes back to the asker. True
// when anything was sent.
bool serveRequests(PipeWire& pw, RemoteControls& remote, const settings::Catalogue& cat, std::vector<float>& current,
                   std::map<int32_t, float>& pending, GateChoice& gate, bool& gatePending,
                   const std::function<bool(MonitorChange, std::string&)>& turnMonitor, bool& match,
                   bool& matchPending) {
    bool sent = false;
    std::string error;
    for (Request& r : remote.take()) {
        Resolved res;
        std::string why;
        if (!resolveRequest(cat, r.text, current, res, why)) {
            r.refused(why);
            continue;
        }
        if (res.gateGiven) {
            GateChoice g = gate;
            if (!gateRequest(res.gate, g, why)) {
                r.refused(why);
                continue;
            }
            if (g.on != gate.on || g.thresholdDb != gate.thresholdDb) {
                gate = g;
                gatePending = true;
                if (!pw.setControls(gateControls(gate), error, false)) throw Failure{error};
                sent = true;
            }
        }
        if (res.monitor != MonitorChange::None && !turnMonitor(res.monitor, why)) r.refused(why);
        Controls batch;
        for (const auto& [index, value] : res.params) {
            current[static_cast<size_t>(index)] = value;
            pending[index] = value;
            batch.emplace_back(propsName(cat.params()[static_cast<size_t>(index)]), value);
        }
        addMatchGains(cat, current, match, batch);
        if (res.match != MonitorChange::None && applyMonitor(res.match, match) != match) {
            match = !match;
            matchPending = true;
            for (const auto& c : matchControls(match, voiceIndexOf(cat, current))) batch.push_back(c);
        }
        if (!batch.empty() && !pw.setControls(batch, error, false)) throw Failure{error};
        sent = sent || !batch.empty();
    }
    return sent;
}

int runMicrophone(const Options& opt) {
    const Plan p = plan(opt.preset, opt.sets, opt.voice);
    for (const std::string& w : p.warnings) std::fprintf(stderr, "%s: warning: %s\n", kTool, w.c_str());
    if (opt.list) {
        printList(*p.catalogue);
        return 0;
    }
    checkName(opt.name);
    if (!opt.source.empty() && !validName(opt.source))
        throw Failure{"--source needs a node name, not " + settings::quoted(opt.source)};
    if (opt.monitor && !opt.monitorSink.empty() && !validName(opt.monitorSink))
        throw Failure{"--monitor needs an output's node name, not " + settings::quoted(opt.monitorSink)};
    std::string remoteError;
    if (!RemoteControls::check(opt.remote, remoteError)) throw Failure{remoteError, 2};
    if (!checkMidiOptions(opt.midi, *p.catalogue, remoteError)) throw Failure{remoteError, 2};
    const double askedMs = latencyMs(opt.latency);
    NowFile nowFile = openNowFile(opt.nowFile);
    if (opt.printConfig && nowFile.any()) throw Failure{"--now-file is written while the microphone runs, not printed", 2};

    const BundleSearch bundle = findBundle(selfDir(), GRAVEMAW_ARCH_NAME);
    MicConfig config = micConfig(p, opt.name, opt.source);
    std::string error;
    bool installedMonitor = false;  // the installed one's monitor is kept on
    if (opt.installed && !installedConfig(opt.name, *p.catalogue, config, installedMonitor, error)) throw Failure{error};
    if (opt.printConfig && opt.monitor)
        throw Failure{"--monitor is no part of the printed configuration: the monitor is a link made while the "
                      "microphone runs (gravemaw-mic set monitor=on)", 2};
    if (opt.gateGiven) config.gate = gateChoice("--gate", opt.gate);
    if (opt.matchVoices) config.match = true;
    // The installed one asks for what its record says; printed, at the reference rate.
    if (!opt.installed) config.latency = latencyAt(askedMs, kReferenceRate);
    if (opt.printConfig) {
        std::fputs(confFragment(config, printedNote(opt.source, opt.name)).c_str(), stdout);
        return 0;
    }
    if (bundle.folder.empty()) throw Failure{notFoundMessage(bundle)};
    // The filter-chain's lilv looks in LV2_PATH alone when it is set: the
    // folder found, so that this bundle is the one it loads.
    setenv("LV2_PATH", bundle.folder.c_str(), 1);

    blockStopSignals();
    PipeWire pw;
    bool stop = false;
    for (int s : {SIGINT, SIGTERM, SIGHUP}) pw.onSignal(s, [&stop] { stop = true; });
    if (opt.installed) pw.setClientProperty(kInstalledHostKey, nodeNameFor(opt.name));
    connectOrFail(pw);

    const std::string node = nodeNameFor(opt.name), captureNode = captureNodeNameFor(opt.name);
    // Held until the command ends: a second start with this name stops here.
    NameClaim claim;
    if (!claim.claim(node, error)) throw Failure{error};
    for (const auto& [id, n] : pw.nodes())
        if (n.name == node || n.name == captureNode)
            throw Failure{"PipeWire already has a node named " + n.name +
                          " (another gravemaw-mic, or one from pipewire.conf.d); give another --name, "
                          "or change that one with gravemaw-mic set"};
    if (opt.midi.on && !midiSourceExists(pw, opt.midi.source, error)) throw Failure{error, 2};
    std::string sourceText = "the default source";
    MicConfig cfg = config;
    if (!opt.installed) cfg.latency = latencyAt(askedMs, graphRate(pw));
    if (!opt.source.empty()) {
        const NodeEntry* src = findSource(pw, opt.source);
        if (src == nullptr) {
            const std::string all = sourceList(pw);
            throw Failure{"no source " + settings::quoted(opt.source) + " in PipeWire; " +
                          (all.empty() ? std::string("it has no sources") : "the sources are " + all)};
        }
        cfg.source = src->name;
        sourceText = src->description.empty() ? shownText(src->name)
                                              : shownText(src->description) + " (" + shownText(src->name) + ")";
    } else if (!opt.installed && !sourceBesideGravemaw(pw, node, cfg.source, sourceText, error)) {
        throw Failure{error};
    }
    if (!pw.hasMetadata("default"))
        std::fprintf(stderr, "%s: warning: no session manager (WirePlumber) seems to run: nothing will link the "
                     "microphone to its source or to applications\n", kTool);
    Defaults before;
    if (opt.makeDefault) {
        if (!readDefaults(pw, before, error)) throw Failure{"--default: " + error};
        // The capture stays on the source that was the default, never on itself.
        if (cfg.source.empty() && !before.effective.empty() && before.effective != node) {
            cfg.source = before.effective;
            sourceText = "the default source " + before.effective;
        }
    }

    NodeEntry monitorSink;
    if (opt.monitor && !findMonitorSink(pw, opt.monitorSink, monitorSink, error)) throw Failure{error};
    if (!pw.loadModule(kFilterChain, moduleArgs(cfg), error))
        throw Failure{"PipeWire's filter-chain (" + std::string(kFilterChain) + ", in libpipewire-0.3-modules) " +
                      "could not run Gravemaw from " + shownText(bundle.folder + "/" + kBundleName) + ": " + error};
    uint32_t captureId = 0;
    bool haveMic = false;
    const bool appeared = pw.iterateUntil(
        [&] {
            haveMic = false;
            captureId = 0;
            for (const auto& [id, n] : pw.nodes()) {
                if (n.name == node) haveMic = true;
                if (n.name == captureNode) captureId = id;
            }
            return (haveMic && captureId != 0) || pw.moduleGone() || pw.broken() || stop;
        },
        kAppearMs);
    if (pw.broken()) throw Failure{pw.brokenReason()};
    if (stop) return 0;
    if (!appeared || pw.moduleGone()) throw Failure{"the virtual microphone did not appear in PipeWire"};
    const uint32_t micId = micNodeId(pw, node);
    MonitorKeeper monitor(pw, micId, opt.monitorSink);
    if (opt.monitor && !monitor.turn(true, error)) throw Failure{error};
    if (installedMonitor && !monitor.on()) monitor.turn(true, error);  // without an output it stays off
    bool monitorShown = monitor.on();
    HeldDefault defaultInput;  // until the command ends
    if (opt.makeDefault && !defaultInput.take(pw, node, before, error)) throw Failure{"--default: " + error};

    Console console;
    const settings::Catalogue& cat = *p.catalogue;
    std::vector<float> current = cfg.controls;
    GateChoice gate = cfg.gate;
    std::map<int32_t, float> pending;  // sent from the keys, not reported yet
    bool gatePending = false;          // the gate's key likewise
    bool match = cfg.match, matchPending = false;  // level-matched voices, likewise
    bool gainsStale = false;  // a voice changed by another client (pw-cli) while matching: its gain follows
    bool changed = true;
    if (!pw.watchControls(captureId, "",
                          [&](const Controls& c) {
                              changed = takeReport(cat, c, current, pending, gate, gatePending) || changed;
                              changed = takeMatchReport(c, match, matchPending) || changed;
                              gainsStale = gainsStale || matchGainsStale(cat, c, current, match, matchPending);
                          },
                          error))
        throw Failure{error};

    // The page and OSC, before the microphone is announced: their requests
    // wake the loop like the keys.
    std::unique_ptr<RemoteControls> remote;
    std::vector<std::string> banner;
    bool requestsWaiting = false;
    // MIDI's words take the page's queue (alone, a queue with no page).
    if (opt.remote.any() || opt.midi.on) {
        remote = RemoteControls::start(opt.remote, cat, MicInfo{opt.name, node, sourceText, latencyStatus(cfg.latency)},
                                       banner, error);
        if (remote == nullptr) throw Failure{error};
        if (!pw.onReadable(remote->fd(), [&] { requestsWaiting = true; })) throw Failure{"cannot watch the controls"};
    }
    std::unique_ptr<MidiControl> midi;
    if (opt.midi.on) {
        int code = 1;
        midi = MidiControl::start(pw, opt.midi, cat, node, remote->queue(), error, code);
        if (midi == nullptr) throw Failure{error, code};
        banner.push_back(midi->banner());
    }
    console.line("Gravemaw microphone \"" + opt.name + "\" (node " + node + ") from " + sourceText +
                 (opt.monitor ? ", heard on " + shownText(monitorSink.name) : std::string()) + "; stop with Ctrl-C");
    console.line(latencyStatus(cfg.latency) + (cfg.latency.any() ? " asked of PipeWire (--latency)" : ""));
    if (console.interactive()) console.line(kKeyHelp);
    for (const std::string& line : banner) console.line(line);

    // Keys are read on the loop and their changes sent after it returns.
    bool inputEnded = false;
    bool quitKey = false;
    std::string keys;
    if (console.interactive()) {
        pw.onInput(console.inputFd(), [&] {
            bool ended = false;
            keys += console.readKeys(ended);
            inputEnded = inputEnded || ended;
        });
    }
    while (true) {
        pw.iterateUntil([&] { return changed || stop || !keys.empty() || inputEnded || requestsWaiting || pw.moduleGone() ||
                                     pw.broken() || monitor.stale() || monitor.on() != monitorShown ||
                                     (midi != nullptr && midi->linkDue(pw)); },
                        -1);
        // A MIDI device plugged in while it runs is linked as it appears.
        if (midi != nullptr && midi->linkDue(pw) && !midi->link(pw, error))
            console.line(std::string(kTool) + ": MIDI: " + error);
        bool toggleMonitor = false;
        // Each key goes from the values it last saw, so that "PPP" raises three steps.
        for (const char key : keys) {
            if (key == 'q' || key == 'Q') quitKey = true;
            if (key == 'l' || key == 'L') toggleMonitor = !toggleMonitor;
            if (key == 'g' || key == 'G') {
                gate.on = !gate.on;
                gatePending = true;
                if (!pw.setControls(gateControls(gate), error, false)) throw Failure{error};
                changed = true;
                continue;
            }
            if (key == 'v' || key == 'V') {
                match = !match;
                matchPending = true;
                if (!pw.setControls(matchControls(match, voiceIndexOf(cat, current)), error, false)) throw Failure{error};
                changed = true;
                continue;
            }
            const auto change = keyChange(cat, key, current);
            // A value the filter has already: it would report no change, and
            // the value would stay pending and hide later changes from outside.
            if (!change || current[static_cast<size_t>(change->first)] == change->second) continue;
            const settings::ParamDesc& d = cat.params()[static_cast<size_t>(change->first)];
            current[static_cast<size_t>(d.index)] = change->second;
            pending[d.index] = change->second;
            Controls batch = {{propsName(d), change->second}};
            addMatchGains(cat, current, match, batch);
            if (!pw.setControls(batch, error, false)) throw Failure{error};
            changed = true;
        }
        keys.clear();
        if (gainsStale) {
            gainsStale = false;
            if (match && !pw.setControls(matchGains(true, voiceIndexOf(cat, current)), error, false)) throw Failure{error};
        }
        // The page's and OSC's requests, in the words of `set`; a refusal goes back to the asker.
        if (requestsWaiting) {
            requestsWaiting = false;
            const auto turnMonitor = [&](MonitorChange m, std::string& why) {
                return applyMonitor(m, monitor.on()) == monitor.on() || monitor.turn(!monitor.on(), why);
            };
            changed = serveRequests(pw, *remote, cat, current, pending, gate, gatePending, turnMonitor, match,
                                    matchPending) ||
                      changed;
        }
        // A monitor that cannot start or follow its output is said, and the microphone runs on.
        if (toggleMonitor && !monitor.turn(!monitor.on(), error)) console.line(std::string(kTool) + ": " + error);
        if (monitor.stale() && !monitor.follow(error))
            console.line(std::string(kTool) + ": the monitor is off: " + error);
        if (changed || monitor.on() != monitorShown) {
            monitorShown = monitor.on();
            console.status(statusText(cat, current) + "  " + gateStatus(gate) + (match ? "  " + matchStatus(match) : "") +
                           (monitorShown ? "  Monitor on" : ""));
            if (remote != nullptr) remote->publish(Snapshot{current, {monitorControl(monitorShown), gateControl(gate)}});
            // A file that cannot be written is said once a change, and the microphone runs on.
            if (!nowFile.show(voiceName(cat, current), error)) console.line(std::string(kTool) + ": --now-file: " + error);
            changed = false;
        }
        if (inputEnded) {
            pw.stopInput();
            inputEnded = false;
        }
        if (pw.broken()) throw Failure{pw.brokenReason()};
        if (pw.moduleGone()) throw Failure{"PipeWire's filter-chain removed the virtual microphone"};
        if (stop || quitKey) break;
    }
    console.finish();
    midi.reset();
    remote.reset();
    pw.stopInput();
    defaultInput.giveBack();  // before the node goes
    pw.unloadModule();
    pw.roundtrip(error);  // the daemon has dropped the nodes before this returns
    return 0;
}

// The running microphone a command names with --name (or the only one).
Instance pickInstance(PipeWire& pw, const std::string& name, bool nameGiven) {
    const std::vector<Instance> all = runningInstances(pw);
    std::vector<Instance> picked;
    for (const Instance& i : all)
        if (!nameGiven || i.node == nodeNameFor(name) || i.node == name || settings::iequals(i.description, name))
            picked.push_back(i);
    if (picked.empty()) {
        std::string names;
        for (const Instance& i : all) names += (names.empty() ? "" : ", ") + settings::quoted(i.description);
        Record installed;
        std::string why;
        if (nameGiven && readRecord(recordPath(nodeNameFor(name)), installed, why) != RecordState::missing)
            throw Failure{settings::quoted(name) + " is installed but not running; gravemaw-mic install --name " +
                          settings::quoted(name) + " brings it up (or restart PipeWire)"};
        if (all.empty()) {
            // Installed ones that nothing runs now (a background process that ended).
            std::string installed;
            for (const std::string& n : recordedNodes())
                if (!nameGiven) installed += (installed.empty() ? "" : ", ") + n;
            if (!installed.empty())
                throw Failure{"no Gravemaw microphone is running in PipeWire, though " + installed +
                              " is installed: gravemaw-mic install with its settings brings it up now "
                              "(or systemctl --user restart pipewire)"};
            throw Failure{"no Gravemaw microphone is running in PipeWire"};
        }
        throw Failure{"no Gravemaw microphone named " + settings::quoted(name) + "; running: " + names};
    }
    if (picked.size() > 1) {
        std::string names;
        for (const Instance& i : picked) names += (names.empty() ? "" : ", ") + settings::quoted(i.description);
        throw Failure{"several Gravemaw microphones are running (" + names + "); pick one with --name"};
    }
    return picked[0];
}

// A set succeeds when the microphone reports every value it asked for, in
// any one report after the request went out: another set that follows at
// once may change them again before this one looks, and this one still
// took. Steps (next, +5, toggle) go from the values reported when it starts.
int runSet(const std::string* preset, std::vector<std::string> sets, const std::string* voice,
           const std::string& name, bool nameGiven) {
    const std::unique_ptr<settings::Catalogue> catalogue = makeCatalogue();
    const settings::Catalogue& cat = *catalogue;
    const std::optional<GateChoice> gateWanted = takeGateSetting(sets);
    SetRequest request;
    try {
        request = parseSetRequest(cat, preset, sets, voice);
    } catch (const RequestError& e) {
        throw Failure{e.message, e.code};
    }
    for (const std::string& w : request.warnings) std::fprintf(stderr, "%s: warning: %s\n", kTool, w.c_str());
    if (request.changes.empty() && request.monitor == MonitorChange::None && request.match == MonitorChange::None &&
        !gateWanted)
        throw Failure{"set needs NAME=VALUE (or --voice, --preset)"};
    if (nameGiven) checkName(name);

    blockStopSignals();
    PipeWire pw;
    connectOrFail(pw);
    const Instance mic = pickInstance(pw, name, nameGiven);
    const std::string shownName = shownText(mic.description);
    const std::vector<bool> named = namedParams(cat, request);
    std::vector<float> current = cat.defaults(), wanted, taken;
    GateChoice gate;
    bool reported = false, sent = false;
    bool match = false, matchWanted = false;  // level-matched voices: reported, and after the request
    // Whether the stage's gains are what the wanted voice and matching ask for:
    // a voice change while on, or matching switched, goes out with them.
    bool gainsDue = false;
    const auto gainsHold = [&](const Controls& c) {
        return !gainsDue || matchGainsHold(c, matchWanted, voiceIndexOf(cat, wanted));
    };
    // Whether a report shows every value asked for.
    const auto holds = [&](const std::vector<float>& v) {
        for (const settings::ParamDesc& d : cat.params())
            if (named[static_cast<size_t>(d.index)] && v[static_cast<size_t>(d.index)] != wanted[static_cast<size_t>(d.index)])
                return false;
        return (request.match == MonitorChange::None || match == matchWanted) &&
               (!gateWanted || (gate.on == gateWanted->on && (!gate.on || gate.thresholdDb == gateWanted->thresholdDb)));
    };
    std::string error;
    if (!pw.watchControls(mic.capture, "",
                          [&](const Controls& c) {
                              takeControls(cat, c, current);
                              takeGateControls(c, gate);
                              takeMatchControls(c, match);
                              reported = true;
                              if (sent && taken.empty() && holds(current) && gainsHold(c)) taken = current;
                          },
                          error))
        throw Failure{error};
    if (!pw.iterateUntil([&] { return reported || pw.broken(); }, kConfirmMs) && !pw.broken())
        throw Failure{settings::quoted(mic.description) + " does not report its settings"};
    if (pw.broken()) throw Failure{pw.brokenReason()};
    wanted = applyChanges(cat, request, current);
    matchWanted = applyMonitor(request.match, match);
    if (!request.changes.empty() || gateWanted || request.match != MonitorChange::None) {
        Controls values;
        for (const settings::ParamDesc& d : cat.params())
            if (named[static_cast<size_t>(d.index)]) values.emplace_back(propsName(d), wanted[static_cast<size_t>(d.index)]);
        if (gateWanted) {
            // gate=off keeps the threshold it had: the key g switches the gate on there again.
            GateChoice next = *gateWanted;
            if (!next.on) next.thresholdDb = gate.thresholdDb;
            for (const auto& c : gateControls(next)) values.push_back(c);
        }
        // The gains with the voice, in the same update: the voice and its gain in one cycle.
        const settings::ParamDesc* vp = cat.voice();
        gainsDue = matchWanted != match || (matchWanted && vp != nullptr && named[static_cast<size_t>(vp->index)]);
        if (gainsDue)
            for (const auto& c : matchControls(matchWanted, voiceIndexOf(cat, wanted))) values.push_back(c);
        // Values it has already are taken as they are sent: the microphone
        // may not report a change that changes nothing.
        if (holds(current) && !gainsDue) taken = current;
        sent = true;
        if (!pw.setControls(values, error)) throw Failure{error};
        pw.iterateUntil([&] { return !taken.empty() || pw.broken(); }, kConfirmMs);
        if (pw.broken()) throw Failure{pw.brokenReason()};
        if (taken.empty()) throw Failure{settings::quoted(mic.description) + " did not take the settings"};
    } else {
        taken = current;
    }
    const uint32_t micId = micNodeId(pw, mic.node);
    bool monitor = monitorOn(pw, micId);
    if (request.monitor != MonitorChange::None && applyMonitor(request.monitor, monitor) != monitor) {
        NodeEntry sink;
        const bool ok = monitor ? stopMonitor(pw, micId, error)
                                : findMonitorSink(pw, "", sink, error) && startMonitor(pw, micId, sink, kConfirmMs, error);
        if (!ok) throw Failure{error};
        monitor = !monitor;
    }
    std::printf("%s: %s  %s%s%s\n", shownName.c_str(), statusText(cat, taken).c_str(), gateStatus(gate).c_str(),
                match ? ("  " + matchStatus(match)).c_str() : "", monitor ? "  Monitor on" : "");
    persistSettings(mic, cat, [&] {
        pw.roundtrip(error);  // the reports of every change before the lock
        return Reported{current, gate, request.monitor != MonitorChange::None ? std::optional<bool>(monitor) : std::nullopt, match};
    });
    return 0;
}

// What a running microphone asks for, from its node's node.latency.
std::string askedLatencyText(const Instance& mic) {
    Latency l;
    return parseLatencyValue(mic.latency.empty() ? "0" : mic.latency, l) ? latencyStatus(l) : "";
}

// The monitor of an installed microphone on, as its record keeps it, for as
// long as the microphone runs (its user service starts this with PipeWire).
int keepMonitor(PipeWire& pw, const Instance& mic, const bool& stop) {
    std::string error;
    const uint32_t micId = micNodeId(pw, mic.node);
    NodeEntry sink;
    if (!monitorOn(pw, micId) && (!findMonitorSink(pw, "", sink, error) || !startMonitor(pw, micId, sink, kConfirmMs, error)))
        std::fprintf(stderr, "%s: the monitor is off: %s\n", kTool, error.c_str());
    const auto gone = [&] { return pw.nodes().count(mic.capture) == 0; };
    pw.iterateUntil([&] { return stop || pw.broken() || gone(); }, -1);
    if (pw.broken()) throw Failure{pw.brokenReason()};
    if (!stop) throw Failure{settings::quoted(mic.description) + " went away"};
    return 0;
}

// control: the page and OSC for a microphone that runs elsewhere (an
// installed one in PipeWire, or another command's), through the same Props
// any client changes; its changes stay as `set`'s do. It ends with the
// microphone (a user service starts it again).
int runControl(const RemoteOptions& remoteOpt, const std::string& name, bool nameGiven, bool monitorAtStart,
               const MidiOptions& midiOpt, const std::string& nowPath) {
    std::string error;
    if (!remoteOpt.any() && !midiOpt.on && nowPath.empty() && !monitorAtStart)
        throw Failure{"control needs --web, --osc, --midi or --now-file (or --monitor: the monitor alone, for an "
                      "installed microphone)", 2};
    if (!RemoteControls::check(remoteOpt, error)) throw Failure{error, 2};
    NowFile nowFile = openNowFile(nowPath);
    if (nameGiven) checkName(name);
    const std::unique_ptr<settings::Catalogue> catalogue = makeCatalogue();
    const settings::Catalogue& cat = *catalogue;
    if (!checkMidiOptions(midiOpt, cat, error)) throw Failure{error, 2};

    blockStopSignals();
    PipeWire pw;
    bool stop = false;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) pw.onSignal(sig, [&stop] { stop = true; });
    connectOrFail(pw);
    const Instance mic = pickInstance(pw, name, nameGiven);
    // An installed microphone's monitor is one of its kept settings.
    Record kept;
    std::string why;
    if (readRecord(recordPath(mic.node), kept, why) == RecordState::ok && kept.page.monitor) monitorAtStart = true;
    std::vector<float> current = cat.defaults();
    std::map<int32_t, float> pending;
    GateChoice gate;
    bool reported = false, changed = true, gatePending = false;
    bool match = false, matchPending = false, gainsStale = false;
    if (!pw.watchControls(mic.capture, "",
                          [&](const Controls& c) {
                              changed = takeReport(cat, c, current, pending, gate, gatePending) || changed;
                              changed = takeMatchReport(c, match, matchPending) || changed;
                              gainsStale = gainsStale || matchGainsStale(cat, c, current, match, matchPending);
                              reported = true;
                          },
                          error))
        throw Failure{error};
    if (!pw.iterateUntil([&] { return reported || pw.broken(); }, kConfirmMs) && !pw.broken())
        throw Failure{settings::quoted(mic.description) + " does not report its settings"};
    if (pw.broken()) throw Failure{pw.brokenReason()};

    if (!remoteOpt.any() && !midiOpt.on && nowPath.empty())
        return keepMonitor(pw, mic, stop);  // the service of an installed microphone whose monitor stays on
    std::vector<std::string> banner;
    const std::unique_ptr<RemoteControls> remote = RemoteControls::start(
        remoteOpt, cat, MicInfo{mic.description, mic.node, mic.target, askedLatencyText(mic)}, banner, error);
    if (remote == nullptr) throw Failure{error};
    bool requestsWaiting = false, persistDue = false;
    if (!pw.onReadable(remote->fd(), [&] { requestsWaiting = true; })) throw Failure{"cannot watch the controls"};
    std::unique_ptr<MidiControl> midi;
    if (midiOpt.on) {
        int code = 1;
        midi = MidiControl::start(pw, midiOpt, cat, mic.node, remote->queue(), error, code);
        if (midi == nullptr) throw Failure{error, code};
        banner.push_back(midi->banner());
    }
    std::printf("Controls for %s (node %s)\n", shownText(mic.description).c_str(), shownText(mic.node).c_str());
    for (const std::string& line : banner) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    const uint32_t micId = micNodeId(pw, mic.node);
    if (monitorAtStart && !monitorOn(pw, micId)) {
        // Said, and the page runs on: an output may come later (the switch turns it on then).
        NodeEntry sink;
        if (!findMonitorSink(pw, "", sink, error) || !startMonitor(pw, micId, sink, kConfirmMs, error))
            std::fprintf(stderr, "%s: the monitor is off: %s\n", kTool, error.c_str());
    }
    bool monitorShown = monitorOn(pw, micId);
    const bool monitorFirst = monitorShown;  // kept as it is unless a request turns it
    const auto monitorNow = [&] { return monitorOn(pw, micId) != monitorFirst ? std::optional<bool>(!monitorFirst) : std::nullopt; };
    const auto gone = [&] { return pw.nodes().count(mic.capture) == 0; };
    while (true) {
        // A change is kept once the requests pause for a moment, not at every step of a slider.
        const bool quiet = !pw.iterateUntil(
            [&] { return changed || requestsWaiting || stop || pw.broken() || gone() || monitorOn(pw, micId) != monitorShown ||
                         (midi != nullptr && midi->linkDue(pw)); },
            persistDue ? 500 : -1);
        if (pw.broken()) throw Failure{pw.brokenReason()};
        if (midi != nullptr && midi->linkDue(pw) && !midi->link(pw, error))
            std::fprintf(stderr, "%s: MIDI: %s\n", kTool, error.c_str());
        if (stop) break;
        if (gone()) throw Failure{settings::quoted(mic.description) + " went away"};
        if (gainsStale) {
            gainsStale = false;
            if (match && !pw.setControls(matchGains(true, voiceIndexOf(cat, current)), error, false)) throw Failure{error};
        }
        if (requestsWaiting) {
            requestsWaiting = false;
            const auto turnMonitor = [&](MonitorChange m, std::string& why) {
                const bool on = monitorOn(pw, micId);
                if (applyMonitor(m, on) == on) return true;
                NodeEntry sink;
                return on ? stopMonitor(pw, micId, why)
                          : findMonitorSink(pw, "", sink, why) && startMonitor(pw, micId, sink, kConfirmMs, why);
            };
            if (serveRequests(pw, *remote, cat, current, pending, gate, gatePending, turnMonitor, match, matchPending))
                changed = persistDue = true;
        }
        if (changed || monitorOn(pw, micId) != monitorShown) {
            monitorShown = monitorOn(pw, micId);
            remote->publish(Snapshot{current, {monitorControl(monitorShown), gateControl(gate)}});
            if (!nowFile.show(voiceName(cat, current), error))
                std::fprintf(stderr, "%s: --now-file: %s\n", kTool, error.c_str());
            changed = false;
        }
        if (quiet && persistDue) {
            persistDue = false;
            persistSettings(mic, cat, [&] {
                pw.roundtrip(error);
                return Reported{current, gate, monitorNow(), match};
            });
        }
    }
    if (persistDue)
        persistSettings(mic, cat, [&] {
            pw.roundtrip(error);
            return Reported{current, gate, monitorNow(), match};
        });
    return 0;
}

// install: the settings checked as for a microphone that runs, a --source
// resolved to its node name (what stays valid across restarts).
int runInstallCommand(const Options& opt, bool service) {
    std::string error;
    // What it records for the page is served by a user service: the only
    // process that outlives this command and starts with PipeWire.
    if (service && !opt.remote.any() && !opt.midi.on)
        throw Failure{"--service needs --web [ADDR:]PORT or --osc [ADDR:]PORT: what it serves", 2};
    if (!RemoteControls::check(opt.remote, error)) throw Failure{error, 2};
    const Plan p = plan(opt.preset, opt.sets, opt.voice);
    if (!checkMidiOptions(opt.midi, *p.catalogue, error)) throw Failure{error, 2};
    for (const std::string& w : p.warnings) std::fprintf(stderr, "%s: warning: %s\n", kTool, w.c_str());
    const GateChoice gate = opt.gateGiven ? gateChoice("--gate", opt.gate) : GateChoice();
    const double askedMs = latencyMs(opt.latency);
    checkName(opt.name);
    if (!opt.source.empty() && !validName(opt.source)) throw Failure{"--source needs a node name, not " + settings::quoted(opt.source)};
    const BundleSearch bundle = findBundle(selfDir(), GRAVEMAW_ARCH_NAME);
    if (bundle.folder.empty()) throw Failure{notFoundMessage(bundle)};
    InstallRequest q;
    q.config = micConfig(p, opt.name, opt.source);
    q.config.gate = gate;
    q.config.match = opt.matchVoices;
    {
        // Counted at the rate the daemon runs at now; the reference rate when none runs.
        PipeWire pw;
        std::string ignored;
        q.config.latency = latencyAt(askedMs, pw.connect(ignored) ? graphRate(pw) : kReferenceRate);
    }
    if (!opt.source.empty()) {
        PipeWire pw;
        std::string error;
        if (pw.connect(error)) {
            const NodeEntry* src = findSource(pw, opt.source);
            if (src == nullptr) {
                const std::string all = sourceList(pw);
                throw Failure{"no source " + settings::quoted(opt.source) + " in PipeWire; " +
                              (all.empty() ? std::string("it has no sources") : "the sources are " + all)};
            }
            q.config.source = src->name;
        }
    } else {
        PipeWire pw;
        std::string said;
        if (pw.connect(error) && !sourceBesideGravemaw(pw, nodeNameFor(opt.name), q.config.source, said, error))
            throw Failure{error};
    }
    q.makeDefault = opt.makeDefault;
    q.bundleFolder = bundle.folder;
    q.note = printedNote(q.config.source, opt.name);
    q.selfExe = selfDir() + "/" + fs::read_symlink("/proc/self/exe").filename().string();
    q.page = ServiceSettings{opt.remote.web, opt.remote.osc, opt.remote.oscAllow, opt.monitor};
    // MIDI runs in the same service, which keeps its changes as the page's.
    if (opt.midi.on) {
        if (!opt.midi.source.empty()) {
            PipeWire pw;
            std::string why;
            if (pw.connect(why) && !midiSourceExists(pw, opt.midi.source, why)) throw Failure{why, 2};
        }
        q.page.midi = true;
        q.page.midiSource = opt.midi.source;
        q.page.midiChannel = opt.midi.channel;
        // The service reads the map at every start, from wherever it starts.
        std::error_code ec;
        q.page.midiMap = opt.midi.mapFile.empty() ? std::string() : fs::absolute(opt.midi.mapFile, ec).string();
        if (ec) throw Failure{"--midi-map " + settings::quoted(opt.midi.mapFile) + ": " + ec.message()};
    }
    const settings::Catalogue& cat = *p.catalogue;
    return runInstall(q, cat, [&cat](const std::vector<float>& plain, const GateChoice& g) {
        return statusText(cat, plain) + "  " + gateStatus(g);
    });
}

}  // namespace

std::vector<std::string> printedNote(const std::string& source, const std::string& name) {
    const BundleSearch bundle = findBundle(selfDir(), GRAVEMAW_ARCH_NAME);
    std::vector<std::string> note = {
        "Gravemaw as a virtual microphone: PipeWire's filter-chain runs the Gravemaw LV2 plug-in",
        "between " + (source.empty() ? std::string("the default source") : "the source " + settings::quoted(source)) +
            " and an Audio/Source node named " + settings::quoted(name) + ".",
        "Put this file into ~/.config/pipewire/pipewire.conf.d/ and restart PipeWire",
        "(systemctl --user restart pipewire); gravemaw-mic set changes it while it runs.",
        "PipeWire finds the plug-in through lilv: in LV2_PATH of the pipewire process, or else in"};
    std::string defaults;
    for (const std::string& d : lilvDefaultPath()) defaults += (defaults.empty() ? "" : ", ") + settings::quoted(d);
    note.push_back(defaults + ".");
    if (bundle.folder.empty())
        note.push_back("No gravemaw.lv2 was found on this machine yet.");
    else if (!onLilvDefaultPath(bundle.folder))
        note.push_back("The bundle found here, in " + settings::quoted(bundle.folder) + ", is not among those: copy it there.");
    return note;
}

}  // namespace mic

int main(int argc, char** argv) {
    using namespace mic;
    Options opt;
    CLI::App app{"Gravemaw's voices live: a virtual microphone on PipeWire that carries a microphone through the "
                 "Gravemaw LV2 plug-in, while it runs.",
                 kTool};
    app.get_formatter()->column_width(30);
    auto* voiceOpt = app.add_option("--voice", opt.voice, "Voice by name (any case) or index")->type_name("NAME|INDEX");
    app.add_option("--set", opt.sets, "Parameter by name, identifier or index; value as the plug-in shows it (repeatable)")
        ->allow_extra_args(false)
        ->type_name("NAME=VALUE");
    auto* presetOpt =
        app.add_option("--preset", opt.preset, "A factory preset by name or slug, before --set and --voice")->type_name("NAME");
    auto* gateOpt = app.add_option("--gate", opt.gate, "A noise gate in front of the voice: its threshold in dBFS (-45: the room's "
                                       "noise between words goes, speech passes), or off (the default)")
        ->type_name("DBFS|off");
    auto* sourceOpt = app.add_option("--source", opt.source, "The microphone to take: a source's node name, serial or description "
                                           "(default: the default source)")
        ->type_name("NODE");
    app.add_option("--name", opt.name, "The virtual microphone's name, as applications show it (at most 256 bytes; "
                                       "install: its node name at most 200 characters)")
        ->capture_default_str()
        ->type_name("TEXT");
    auto* monitorOpt = app.add_option("--monitor", opt.monitorSink,
                                      "Play the transformed voice to the default output, or to SINK (headphones!)")
                           ->expected(0, 1)
                           ->type_name("[SINK]");
    app.add_flag("--print-config", opt.printConfig,
                 "Print the filter-chain configuration for ~/.config/pipewire/pipewire.conf.d/ and stop");
    app.add_flag("--list", opt.list, "Print the parameters, voices and presets and stop");
    app.add_flag("--default", opt.makeDefault,
                 "Make it the default input while it runs (its own capture stays on the source that was the default)");
    app.add_flag("--installed", opt.installed, "Run the installed microphone of --name (what install starts)")
        ->group("");
    addRemoteOptions(app, opt.remote);
    CLI::Option* midiOpt = addMidiOptions(app, opt.midi);
    auto* latencyOpt = app.add_option("--latency", opt.latency, kLatencyHelp)->type_name("MS");
    auto* nowFileOpt = app.add_option("--now-file", opt.nowFile, kNowFileHelp)->type_name("FILE");
    app.add_flag("--match-voices", opt.matchVoices, kMatchHelp);

    std::vector<std::string> setArgs, setSets;
    std::string setVoice, setPreset, setName = kDefaultDescription;
    CLI::App* set = app.add_subcommand("set", "Change the settings of a running microphone (from anywhere, e.g. a hotkey)");
    set->add_option("settings", setArgs,
                    "NAME=VALUE, as --set takes it; or voice=next|prev, rasp=toggle, bypass=toggle, "
                    "possession=+5, crypt=-10 (a signed number steps from the current value), "
                    "monitor=on|off|toggle, gate=DBFS|off for the gate, match=on|off|toggle for level-matched voices")
        ->type_name("NAME=VALUE");
    set->add_option("--set", setSets, "As NAME=VALUE")->allow_extra_args(false)->type_name("NAME=VALUE");
    auto* setVoiceOpt = set->add_option("--voice", setVoice, "Voice by name (any case) or index")->type_name("NAME|INDEX");
    auto* setPresetOpt = set->add_option("--preset", setPreset, "A factory preset: sets every parameter")->type_name("NAME");
    auto* setNameOpt = set->add_option("--name", setName, "Which microphone, when several run")->type_name("TEXT");

    Options inst;
    std::vector<std::string> instArgs;
    CLI::App* install = app.add_subcommand(
        "install", "Make PipeWire create the microphone at every start, with these settings, and bring it up now");
    install->add_option("settings", instArgs, "NAME=VALUE, as --set takes it")->type_name("NAME=VALUE");
    install->add_option("--set", inst.sets, "As NAME=VALUE")->allow_extra_args(false)->type_name("NAME=VALUE");
    install->add_option("--voice", inst.voice, "Voice by name (any case) or index")->type_name("NAME|INDEX");
    install->add_option("--preset", inst.preset, "A factory preset by name or slug, before the settings")->type_name("NAME");
    auto* instGateOpt = install->add_option("--gate", inst.gate, "The noise gate in front of the voice: its threshold in dBFS, "
                                                                 "or off (the default); kept like the other settings")
                            ->type_name("DBFS|off");
    install->add_option("--source", inst.source, "The microphone to take (default: the default source)")->type_name("NODE");
    install->add_option("--name", inst.name, "The virtual microphone's name (at most 256 bytes, its node name at most "
                                             "200 characters: it names the files)")->capture_default_str()->type_name("TEXT");
    install->add_flag("--default", inst.makeDefault,
                      "Make it the default input (its own capture stays on the source that was the default)");
    install->add_option("--web", inst.remote.web, "Serve the control page from a user service that starts with PipeWire "
                                                  "(127.0.0.1 unless an address is given)")
        ->type_name("[ADDR:]PORT");
    install->add_option("--osc", inst.remote.osc, "Take OSC messages in that service")->type_name("[ADDR:]PORT");
    install->add_option("--osc-allow", inst.remote.oscAllow, "With --osc on another address: a sender that may control")
        ->allow_extra_args(false)
        ->type_name("IPV4");
    install->add_flag("--monitor", inst.monitor, "Play the voice to the default output, now and at every start, kept like "
                                                 "the other settings (set monitor=off); a user service turns it on");
    CLI::Option* instMidiOpt = addMidiOptions(*install, inst.midi);
    auto* instLatencyOpt = install->add_option("--latency", inst.latency, std::string(kLatencyHelp) + "; kept like the other settings")
        ->type_name("MS");
    install->add_flag("--match-voices", inst.matchVoices, std::string(kMatchHelp) + "; kept like the other settings");
    bool instService = false;
    install->add_flag("--service", instService, "With --web or --osc (which always write it): the systemd user service "
                                                "that serves them, enabled, with lingering so a board starts it at power-on");
    std::string uninstName = kDefaultDescription;
    CLI::App* uninstall = app.add_subcommand("uninstall", "Remove what install wrote, stop the microphone, give the "
                                                          "default input back");
    auto* uninstNameOpt = uninstall->add_option("--name", uninstName, "Which microphone")->type_name("TEXT");
    CLI::App* status = app.add_subcommand("status", "List the installed and the running microphones with their settings");
    bool statusSecret = false;
    status->add_flag("--secret", statusSecret, "Show the control page's address with its pairing secret");
    RemoteOptions ctlRemote;
    std::string ctlName = kDefaultDescription;
    CLI::App* control = app.add_subcommand("control", "Serve the control page and OSC for a microphone that runs "
                                                      "(an installed one too); its changes stay");
    addRemoteOptions(*control, ctlRemote);
    auto* ctlNameOpt = control->add_option("--name", ctlName, "Which microphone, when several run")->type_name("TEXT");
    bool ctlMonitor = false;
    std::string ctlNowFile;
    auto* ctlNowFileOpt = control->add_option("--now-file", ctlNowFile, kNowFileHelp)->type_name("FILE");
    control->add_flag("--monitor", ctlMonitor, "Turn the monitor on at the start: the voice on the default output");
    MidiOptions ctlMidi;
    CLI::Option* ctlMidiOpt = addMidiOptions(*control, ctlMidi);
    app.footer(
        "While it runs, in its terminal: 1-9, 0, -, = pick a voice; p/P m/M t/T h/H c/C o/O lower/raise\n"
        "Possession, Mix, Throat, Horde, Crypt, Output; r, b switch Rasp, Bypass; l the monitor; g the gate;\n"
        "v level-matched voices; q stops.\n"
        "voice=next after the last voice goes to the first, voice=prev before the first to the last.\n\n"
        "Examples:\n"
        "  gravemaw-mic --voice Ferryman --set possession=70\n"
        "  gravemaw-mic --preset legion-horde --source alsa_input.usb-Mic-00.mono-fallback --name \"Stage voice\"\n"
        "  gravemaw-mic set voice=\"The Legion\"\n"
        "  gravemaw-mic set voice=next     (for a desktop shortcut; also bypass=toggle, possession=+5)\n"
        "  gravemaw-mic install --voice Ferryman --gate -45 --default   (stays: PipeWire creates it at every start)\n"
        "  gravemaw-mic set gate=-40       (on an installed microphone, kept like every setting)\n"
        "  gravemaw-mic --voice Ferryman --gate -45\n"
        "  gravemaw-mic set gate=off\n"
        "  gravemaw-mic --voice Ferryman --match-voices   (every voice as loud as The Abyss; set match=toggle)\n"
        "  gravemaw-mic --voice Frostmourne --print-config > ~/.config/pipewire/pipewire.conf.d/gravemaw-mic.conf\n"
        "  gravemaw-mic --web 8080 --osc 9000\n"
        "  gravemaw-mic control --web 0.0.0.0:8080   (the page for the installed microphone)\n"
        "  gravemaw-mic install --voice Ferryman --web 0.0.0.0:8080 --service   (a board: the page at every boot)\n\n" +
        std::string(kRemoteHelp) + "\n\n" + kMidiHelp);
    if (const std::optional<int> done = settings::parseCommandLine(app, argc, argv, kTool, GRAVEMAW_MIC_VERSION))
        return *done;
    opt.gateGiven = gateOpt->count() > 0;
    inst.gateGiven = instGateOpt->count() > 0;
    opt.monitor = monitorOpt->count() > 0;
    opt.midi.on = midiOpt->count() > 0;
    inst.midi.on = instMidiOpt->count() > 0;
    ctlMidi.on = ctlMidiOpt->count() > 0;
    try {
        if (*set) {
            std::vector<std::string> all = setArgs;
            all.insert(all.end(), setSets.begin(), setSets.end());
            return runSet(setPresetOpt->count() > 0 ? &setPreset : nullptr, all,
                          setVoiceOpt->count() > 0 ? &setVoice : nullptr, setName, setNameOpt->count() > 0);
        }
        // Given but empty is not "not given".
        if (voiceOpt->count() > 0 && settings::trim(opt.voice).empty())
            throw Failure{"--voice needs a voice's name or index, not ''", 2};
        if (presetOpt->count() > 0 && settings::trim(opt.preset).empty())
            throw Failure{"--preset needs a preset's name or slug, not ''", 2};
        if (sourceOpt->count() > 0 && opt.source.empty()) throw Failure{"--source needs a node name, not ''", 2};
        for (const auto& [given, text] : {std::make_pair(latencyOpt->count() > 0, &opt.latency),
                                          std::make_pair(instLatencyOpt->count() > 0, &inst.latency)})
            if (given && settings::trim(*text).empty()) throw Failure{"--latency needs milliseconds, not ''", 2};
        if ((nowFileOpt->count() > 0 && opt.nowFile.empty()) || (ctlNowFileOpt->count() > 0 && ctlNowFile.empty()))
            throw Failure{"--now-file needs a file's name, not ''", 2};
        if (*install) {
            inst.sets.insert(inst.sets.begin(), instArgs.begin(), instArgs.end());
            return runInstallCommand(inst, instService);
        }
        if (*uninstall) return runUninstall(uninstName, uninstNameOpt->count() > 0);
        if (*control) return runControl(ctlRemote, ctlName, ctlNameOpt->count() > 0, ctlMonitor, ctlMidi, ctlNowFile);
        if (*status) {
            const auto cat = makeCatalogue();
            return runStatus(*cat, [&cat](const std::vector<float>& plain, const GateChoice& g) {
                return statusText(*cat, plain) + "  " + gateStatus(g);
            }, statusSecret);
        }
        return runMicrophone(opt);
    } catch (const Failure& f) {
        std::fprintf(stderr, "%s: %s\n", kTool, f.message.c_str());
        return f.code;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", kTool, e.what());
        return 1;
    }
}
