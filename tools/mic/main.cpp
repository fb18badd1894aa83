// gravemaw-mic: the voices live, as a virtual microphone on PipeWire. It
// loads PipeWire's filter-chain module into its own context, running the
// Gravemaw LV2 plug-in between a microphone and a new Audio/Source node that
// applications record from; the node lives as long as the command runs.
//   gravemaw-mic [--voice NAME|INDEX] [--set NAME=VALUE ...] [--preset NAME]
//                [--source NODE] [--name TEXT]
//   gravemaw-mic set NAME=VALUE ... [--voice ...] [--preset ...] [--name TEXT]
//   gravemaw-mic --print-config [...]
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/factory_presets.h"
#include "engine/gravemaw.h"
#include "tools/mic/bundle.h"
#include "tools/mic/console.h"
#include "tools/mic/filter_config.h"
#include "tools/mic/pipewire_client.h"
#include "tools/settings/settings.h"
#include "tools/settings/voice_notes.h"

namespace fs = std::filesystem;

namespace mic {
namespace {

constexpr const char* kTool = "gravemaw-mic";
constexpr const char* kFilterChain = "libpipewire-module-filter-chain";
constexpr int kAppearMs = 5000;   // for the nodes to show up after loading
constexpr int kConfirmMs = 3000;  // for a running microphone to report new settings

struct Failure {
    std::string message;
    int code = 1;
};

struct Options {
    std::string voice, preset, source, name = kDefaultDescription;
    std::vector<std::string> sets;
    bool printConfig = false, list = false;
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
    return std::make_unique<settings::Catalogue>(fx->params, fx->name);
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
    if (!validName(name)) throw Failure{"--name needs a text without control characters, not empty"};
}

// ---------------------------------------------------------------- PipeWire

struct Instance {
    uint32_t capture = 0;
    std::string node;         // the microphone's node.name
    std::string description;  // what applications show
};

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
        s += (s.empty() ? "" : ", ") + n.name;
        if (!n.description.empty() && n.description != n.name) s += " (" + n.description + ")";
    }
    return s;
}

std::vector<Instance> runningInstances(PipeWire& pw) {
    std::vector<Instance> out;
    const std::map<uint32_t, NodeEntry> nodes = pw.nodes();
    for (const auto& [id, n] : nodes) {
        if (n.mediaClass.rfind("Stream/Input", 0) != 0) continue;
        std::map<std::string, std::string> props;
        std::string error;
        if (!pw.nodeProps(id, props, error)) continue;
        const auto marker = props.find(kMarkerKey);
        if (marker == props.end()) continue;
        Instance i;
        i.capture = id;
        i.node = marker->second;
        i.description = marker->second;
        for (const auto& [oid, o] : nodes)
            if (o.name == i.node && !o.description.empty()) i.description = o.description;
        out.push_back(i);
    }
    return out;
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
    "r rasp, b bypass, q quit";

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

int runMicrophone(const Options& opt) {
    const Plan p = plan(opt.preset, opt.sets, opt.voice);
    for (const std::string& w : p.warnings) std::fprintf(stderr, "%s: warning: %s\n", kTool, w.c_str());
    if (opt.list) {
        printList(*p.catalogue);
        return 0;
    }
    checkName(opt.name);
    if (!opt.source.empty() && !validName(opt.source)) throw Failure{"--source needs a node name, not '" + opt.source + "'"};

    const BundleSearch bundle = findBundle(selfDir(), GRAVEMAW_ARCH_NAME);
    const MicConfig config = micConfig(p, opt.name, opt.source);
    if (opt.printConfig) {
        std::vector<std::string> note = {
            "Gravemaw as a virtual microphone: PipeWire's filter-chain runs the Gravemaw LV2 plug-in",
            "between " + (opt.source.empty() ? std::string("the default source") : "the source " + opt.source) +
                " and an Audio/Source node named \"" + opt.name + "\".",
            "Put this file into ~/.config/pipewire/pipewire.conf.d/ and restart PipeWire",
            "(systemctl --user restart pipewire); gravemaw-mic set changes it while it runs.",
            "PipeWire finds the plug-in through lilv: in LV2_PATH of the pipewire process, or else in"};
        std::string defaults;
        for (const std::string& d : lilvDefaultPath()) defaults += (defaults.empty() ? "" : ", ") + d;
        note.push_back(defaults + ".");
        if (bundle.folder.empty())
            note.push_back("No gravemaw.lv2 was found on this machine yet.");
        else if (!onLilvDefaultPath(bundle.folder))
            note.push_back("The bundle found here, in " + bundle.folder + ", is not among those: copy it there.");
        std::fputs(confFragment(config, note).c_str(), stdout);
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
    connectOrFail(pw);

    const std::string node = nodeNameFor(opt.name), captureNode = captureNodeNameFor(opt.name);
    for (const auto& [id, n] : pw.nodes())
        if (n.name == node || n.name == captureNode)
            throw Failure{"PipeWire already has a node named " + n.name +
                          " (another gravemaw-mic, or one from pipewire.conf.d); give another --name, "
                          "or change that one with gravemaw-mic set"};
    std::string sourceText = "the default source";
    MicConfig cfg = config;
    if (!opt.source.empty()) {
        const NodeEntry* src = findSource(pw, opt.source);
        if (src == nullptr) {
            const std::string all = sourceList(pw);
            throw Failure{"no source '" + opt.source + "' in PipeWire; " +
                          (all.empty() ? std::string("it has no sources") : "the sources are " + all)};
        }
        cfg.source = src->name;
        sourceText = src->description.empty() ? src->name : src->description + " (" + src->name + ")";
    }
    if (!pw.hasMetadata("default"))
        std::fprintf(stderr, "%s: warning: no session manager (WirePlumber) seems to run: nothing will link the "
                     "microphone to its source or to applications\n", kTool);

    std::string error;
    if (!pw.loadModule(kFilterChain, moduleArgs(cfg), error))
        throw Failure{"PipeWire's filter-chain (" + std::string(kFilterChain) + ", in libpipewire-0.3-modules) " +
                      "could not run Gravemaw from " + bundle.folder + "/" + kBundleName + ": " + error};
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

    Console console;
    const settings::Catalogue& cat = *p.catalogue;
    std::vector<float> current = p.plain;
    std::map<int32_t, float> pending;  // sent from the keys, not reported yet
    bool changed = true;
    if (!pw.watchControls(captureId, std::string(kGraphNode) + ":",
                          [&](const Controls& c) { changed = takeControls(cat, c, current, &pending) || changed; },
                          error))
        throw Failure{error};

    console.line("Gravemaw microphone \"" + opt.name + "\" (node " + node + ") from " + sourceText +
                 "; stop with Ctrl-C");
    if (console.interactive()) console.line(kKeyHelp);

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
        pw.iterateUntil([&] { return changed || stop || !keys.empty() || inputEnded || pw.moduleGone() || pw.broken(); },
                        -1);
        // Each key goes from the values it last saw, so that "PPP" raises three steps.
        for (const char key : keys) {
            if (key == 'q' || key == 'Q') quitKey = true;
            const auto change = keyChange(cat, key, current);
            if (!change) continue;
            const settings::ParamDesc& d = cat.params()[static_cast<size_t>(change->first)];
            current[static_cast<size_t>(d.index)] = change->second;
            pending[d.index] = change->second;
            if (!pw.setControls({{propsName(d), change->second}}, error, false)) throw Failure{error};
            changed = true;
        }
        keys.clear();
        if (changed) {
            console.status(statusText(cat, current));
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
    pw.stopInput();
    pw.unloadModule();
    pw.roundtrip(error);  // the daemon has dropped the nodes before this returns
    return 0;
}

int runSet(const std::string& preset, const std::vector<std::string>& sets, const std::string& voice,
           const std::string& name, bool nameGiven) {
    const Plan p = plan(preset, sets, voice);
    for (const std::string& w : p.warnings) std::fprintf(stderr, "%s: warning: %s\n", kTool, w.c_str());
    const settings::Catalogue& cat = *p.catalogue;
    Controls wanted;
    for (const settings::ParamDesc& d : cat.params())
        if (p.given[static_cast<size_t>(d.index)]) wanted.emplace_back(propsName(d), p.plain[static_cast<size_t>(d.index)]);
    if (wanted.empty()) throw Failure{"set needs NAME=VALUE (or --voice, --preset)"};
    if (nameGiven) checkName(name);

    blockStopSignals();
    PipeWire pw;
    connectOrFail(pw);
    const std::vector<Instance> all = runningInstances(pw);
    std::vector<Instance> picked;
    for (const Instance& i : all)
        if (!nameGiven || i.node == nodeNameFor(name) || i.node == name || settings::iequals(i.description, name))
            picked.push_back(i);
    if (picked.empty()) {
        std::string names;
        for (const Instance& i : all) names += (names.empty() ? "" : ", ") + ("\"" + i.description + "\"");
        if (all.empty()) throw Failure{"no Gravemaw microphone is running in PipeWire"};
        throw Failure{"no Gravemaw microphone named \"" + name + "\"; running: " + names};
    }
    if (picked.size() > 1) {
        std::string names;
        for (const Instance& i : picked) names += (names.empty() ? "" : ", ") + ("\"" + i.description + "\"");
        throw Failure{"several Gravemaw microphones are running (" + names + "); pick one with --name"};
    }
    std::vector<float> current = cat.defaults();
    bool reported = false;
    std::string error;
    if (!pw.watchControls(picked[0].capture, std::string(kGraphNode) + ":",
                          [&](const Controls& c) {
                              takeControls(cat, c, current);
                              reported = true;
                          },
                          error))
        throw Failure{error};
    if (!pw.setControls(wanted, error)) throw Failure{error};
    // Done when the microphone reports every value as set.
    const bool taken = pw.iterateUntil(
        [&] {
            if (pw.broken()) return true;
            if (!reported) return false;
            for (const settings::ParamDesc& d : cat.params())
                if (p.given[static_cast<size_t>(d.index)] &&
                    current[static_cast<size_t>(d.index)] != p.plain[static_cast<size_t>(d.index)])
                    return false;
            return true;
        },
        kConfirmMs);
    if (pw.broken()) throw Failure{pw.brokenReason()};
    if (!taken) throw Failure{"\"" + picked[0].description + "\" did not take the settings"};
    std::printf("%s: %s\n", picked[0].description.c_str(), statusText(cat, current).c_str());
    return 0;
}

}  // namespace
}  // namespace mic

int main(int argc, char** argv) {
    using namespace mic;
    Options opt;
    CLI::App app{"Gravemaw's voices live: a virtual microphone on PipeWire that carries a microphone through the "
                 "Gravemaw LV2 plug-in, while it runs.",
                 kTool};
    app.get_formatter()->column_width(30);
    app.add_option("--voice", opt.voice, "Voice by name (any case) or index")->type_name("NAME|INDEX");
    app.add_option("--set", opt.sets, "Parameter by name, identifier or index; value as the plug-in shows it (repeatable)")
        ->allow_extra_args(false)
        ->type_name("NAME=VALUE");
    app.add_option("--preset", opt.preset, "A factory preset by name or slug, before --set and --voice")->type_name("NAME");
    app.add_option("--source", opt.source, "The microphone to take: a source's node name, serial or description "
                                           "(default: the default source)")
        ->type_name("NODE");
    app.add_option("--name", opt.name, "The virtual microphone's name, as applications show it")
        ->capture_default_str()
        ->type_name("TEXT");
    app.add_flag("--print-config", opt.printConfig,
                 "Print the filter-chain configuration for ~/.config/pipewire/pipewire.conf.d/ and stop");
    app.add_flag("--list", opt.list, "Print the parameters, voices and presets and stop");
    bool version = false;
    app.add_flag("--version", version, "Print the version and stop");

    std::vector<std::string> setArgs, setSets;
    std::string setVoice, setPreset, setName = kDefaultDescription;
    CLI::App* set = app.add_subcommand("set", "Change the settings of a running microphone (from anywhere, e.g. a hotkey)");
    set->add_option("settings", setArgs, "NAME=VALUE, as --set takes it")->type_name("NAME=VALUE");
    set->add_option("--set", setSets, "As NAME=VALUE")->allow_extra_args(false)->type_name("NAME=VALUE");
    set->add_option("--voice", setVoice, "Voice by name (any case) or index")->type_name("NAME|INDEX");
    set->add_option("--preset", setPreset, "A factory preset: sets every parameter")->type_name("NAME");
    auto* setNameOpt = set->add_option("--name", setName, "Which microphone, when several run")->type_name("TEXT");
    app.footer(
        "While it runs, in its terminal: 1-9, 0, -, = pick a voice; p/P m/M t/T h/H c/C o/O lower/raise\n"
        "Possession, Mix, Throat, Horde, Crypt, Output; r, b switch Rasp, Bypass; q stops.\n\n"
        "Examples:\n"
        "  gravemaw-mic --voice Ferryman --set possession=70\n"
        "  gravemaw-mic --preset legion-horde --source alsa_input.usb-Mic-00.mono-fallback --name \"Stage voice\"\n"
        "  gravemaw-mic set voice=\"The Legion\"\n"
        "  gravemaw-mic --voice Frostmourne --print-config > ~/.config/pipewire/pipewire.conf.d/gravemaw-mic.conf");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "%s: %s (see --help)\n", kTool, e.what());
        return 2;
    }
    if (version) {
        std::printf("%s %s\n", kTool, GRAVEMAW_MIC_VERSION);
        return 0;
    }
    try {
        if (*set) {
            std::vector<std::string> all = setArgs;
            all.insert(all.end(), setSets.begin(), setSets.end());
            return runSet(setPreset, all, setVoice, setName, setNameOpt->count() > 0);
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
