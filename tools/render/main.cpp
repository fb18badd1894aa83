// gravemaw-render: renders sound files through a VST 2.x effect library,
// driving it through the project's host (tools/host/) the way a plug-in host would.
//
// What a command writes appears all at once or not at all: every check comes
// first (inputs, formats, names, and no written path that is an input or
// another output), then every output and the saved state are written under
// temporary names in their own folders, and renamed to their final names
// only when all of them are complete. A failure or a signal removes the
// temporaries.
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/host/vst2_host.h"
#include "tools/render/audio_file.h"
#include "tools/render/batch.h"
#include "tools/render/effect.h"
#include "tools/render/error.h"
#include "tools/render/job.h"
#include "tools/render/outputs.h"
#include "tools/render/plan.h"
#include "tools/render/report.h"
#include "tools/settings/command_line.h"
#include "tools/settings/cpus.h"

namespace render {
namespace {

// The combinations of options that make no command.
void checkCombinations(const Options& opt) {
    if (opt.inputs.empty() && !opt.list && opt.saveState.empty())
        throw Error("no input; give IN -o OUT (or --list, or --save-state FILE alone; see --help)");
    if (!opt.preset.empty() && !opt.state.empty())
        throw Error("--preset and --state exclude each other; --set applies on top of either");
    if (opt.recursive) return;  // the batch's own checks follow
    if (!opt.inputs.empty() && opt.output.empty() && opt.outDir.empty() && opt.allVoicesDir.empty() && !opt.list)
        throw Error("where to? give -o OUT, --out-dir DIR or --all-voices DIR");
    if (!opt.allVoicesDir.empty() && (!opt.output.empty() || !opt.outDir.empty()))
        throw Error("--all-voices DIR names the outputs itself; leave out -o and --out-dir");
    if (!opt.output.empty() && !opt.outDir.empty()) throw Error("give -o or --out-dir, not both");
    if (!opt.allVoicesDir.empty() && !opt.voice.empty()) throw Error("--voice and --all-voices exclude each other");
}

// -r: every file its own command; the failures listed at the end (exit 1).
int runBatch(const host::Library& lib, const Options& opt, const Plan& plan, const Identity& id, const std::vector<uint8_t>& state) {
    Batch batch = planBatch(opt, id);
    if (opt.dryRun) {
        printDryRun(batch);
        return 0;
    }
    std::vector<Written> written;
    for (const auto& j : batch.jobs) written.push_back({j->output, "the output", true});
    if (!opt.saveState.empty()) {
        written.push_back({opt.saveState, "--save-state", false});
        checkWritten({written.back()}, {{plan.pluginPath, "the plug-in"}});
    }
    writeOutputs(lib, plan, opt, batch.jobs, written, batch.folders, state);

    std::vector<std::unique_ptr<Job>> done;
    for (auto& j : batch.jobs) {
        if (j->error.empty())
            done.push_back(std::move(j));
        else
            batch.failed.emplace_back(j->input, j->error);
    }
    if (opt.json)
        printJson(opt, plan, id, done, &batch);
    else if (!opt.quiet && isatty(STDERR_FILENO))  // off a terminal each line came as its file ended
        printSummary(opt, plan, done);
    if (!opt.quiet && !batch.skipped.empty())
        std::fprintf(stderr, "%s: %zu output%s newer than %s input left as %s\n", kTool, batch.skipped.size(),
                     batch.skipped.size() == 1 ? "" : "s", batch.skipped.size() == 1 ? "its" : "their",
                     batch.skipped.size() == 1 ? "it is" : "they are");
    if (batch.failed.empty()) return 0;
    std::fprintf(stderr, "%s: %zu of %zu files failed (the others are written):\n", kTool, batch.failed.size(),
                 batch.failed.size() + done.size());
    for (const auto& [in, why] : batch.failed) std::fprintf(stderr, "  %s: %s\n", shown(in).c_str(), why.c_str());
    return 1;
}

int run(const Options& opt) {
    checkCombinations(opt);
    Plan plan;
    plan.pluginPath = findPlugin(opt.plugin);
    const host::Library lib(plan.pluginPath);
    if (!lib.ok()) {
        if (lib.error().rfind("no VSTPluginMain", 0) == 0)
            throw Error(settings::quoted(plan.pluginPath) + " is not a VST 2.x plug-in (it exports no VSTPluginMain)");
        throw Error("cannot load " + settings::quoted(lib.error()));
    }
    Effect probe(lib, plan.pluginPath);
    const Identity id = probe.identity();
    plan.params = probe.describe();

    const std::vector<uint8_t> state = planSettings(opt, id, probe, plan);
    if (opt.recursive && !opt.list) return runBatch(lib, opt, plan, id, state);

    std::vector<std::unique_ptr<Job>> jobs;
    std::string dir;
    if (!opt.list && !opt.inputs.empty()) planOutputs(opt, plan, id, probe, jobs, dir);

    // Every written path against everything read and every other written path.
    std::vector<Written> written;
    for (const auto& j : jobs) written.push_back({j->output, "the output", !dir.empty()});
    if (!opt.saveState.empty()) written.push_back({opt.saveState, "--save-state", false});
    std::vector<std::pair<std::string, std::string>> read;
    for (const std::string& in : opt.inputs) read.emplace_back(in, "the input");
    if (!opt.state.empty()) read.emplace_back(opt.state, "--state");
    read.emplace_back(plan.pluginPath, "the plug-in");
    checkWritten(written, read);
    if (opt.dryRun) {
        for (const auto& j : jobs) std::printf("render %s -> %s\n", shown(j->input).c_str(), shown(j->output).c_str());
        if (!opt.saveState.empty()) std::printf("save the state to %s\n", shown(opt.saveState).c_str());
        return 0;
    }

    writeOutputs(lib, plan, opt, jobs, written, foldersFor(dir), state);

    if (opt.list) {
        if (opt.json)
            printListJson(probe, plan);
        else
            printList(probe, plan);
        return 0;
    }
    if (opt.json) {
        printJson(opt, plan, id, jobs);
    } else if (!opt.quiet) {
        printSummary(opt, plan, jobs);
    }
    return 0;
}

// Every option, with its help, into `app`.
void declareOptions(CLI::App& app, Options& opt) {
    app.get_formatter()->column_width(34);
    // A value given empty is a mistake, never "not given".
    const CLI::Validator given(
        [](std::string& s) { return trim(s).empty() ? std::string("an empty value; give one or leave the option out") : std::string(); },
        "", "GIVEN");
    app.add_option("inputs", opt.inputs, "Input sound files (WAV, FLAC, AIFF, Ogg, Opus, MP3; mono or stereo; a FIFO too)")->type_name("IN")->check(given);
    app.add_option("-o,--output", opt.output, "Output file; its extension says the container (.wav .flac .aiff .ogg .opus .mp3)")->type_name("OUT")->check(given);
    app.add_option("--out-dir", opt.outDir, "Folder for the outputs of several inputs, named as the inputs")->type_name("DIR")->check(given);
    app.add_option("--all-voices", opt.allVoicesDir, "Render every voice into this folder (IN-NN-short-name.ext)")->type_name("DIR")->check(given);
    app.add_option("--voice", opt.voice, "Voice by name (any case), short name (world-eater) or index; applied after every --set, so it wins over --set voice=")->type_name("NAME|INDEX")->check(given);
    app.add_option("--set", opt.sets, "Parameter by name, identifier or index; value as the plug-in shows it (repeatable, applied in order)")
        ->allow_extra_args(false)
        ->type_name("NAME=VALUE");
    app.add_option("--preset", opt.preset, "Start from one of Gravemaw's chosen settings, by name or short name (see --list); --set and --voice apply on top")->type_name("NAME")->check(given);
    app.add_option("--state", opt.state, "Load a .fxp preset (a regular file of at most 1 MiB) before the settings")->type_name("FILE")->check(given);
    app.add_option("--save-state", opt.saveState, "Save the state after the settings as a .fxp preset, once everything else succeeded")->type_name("FILE")->check(given);
    app.add_option("--plugin", opt.plugin, "Effect library (default: the Gravemaw library for this machine)")->type_name("PATH")->check(given);
    // NaN passes every range (it compares false), so each number is first checked to be one.
    const CLI::Validator finite(
        [](std::string& s) {
            char* end = nullptr;
            const double v = std::strtod(s.c_str(), &end);
            return end != s.c_str() && !std::isfinite(v) ? "Value " + s + " is not a finite number" : std::string();
        },
        "", "FINITE");
    const CLI::Validator format(
        [](std::string& s) {
            try {
                parseFormat(s);
            } catch (const Error& e) {
                return std::string(e.what());
            }
            return std::string();
        },
        "", "FORMAT");
    app.add_option("--format", opt.format, "Container and encoding: wav|flac|aiff|ogg[:16|:24|:float], opus or mp3 (-o's extension must agree)")->type_name("FMT")->check(format);
    app.add_option("--bitrate", opt.bitrate, "Bit rate of an MP3 (constant; 192 by default) or Opus output (64 per channel by default)")->check(finite)->check(CLI::Range(1, 100000).description(""))->type_name("KBPS");
    app.add_option("--block", opt.block, "Frames per process call")->capture_default_str()->check(finite)->check(CLI::Range(1, 1 << 16).description(""))->type_name("N");
    app.add_option("--tail", opt.tail, "Seconds rendered after the input ends (default: until the output has stayed below -90 dBFS for 100 ms, at most 60 s)")->check(finite)->check(CLI::Range(0.0, 3600.0).description(""))->type_name("SECONDS");
    app.add_option("-j,--jobs", opt.jobs, "Renders at once, one plug-in instance each")->capture_default_str()->check(finite)->check(CLI::Range(1, 1024).description(""))->type_name("N");
    app.add_option("--loudness", opt.loudness, "Normalise each output to this integrated loudness (EBU R128), in two passes: render and measure, then write at the gain that reaches it")->check(finite)->check(CLI::Range(-70.0, 0.0).description(""))->type_name("LUFS");
    app.add_option("--true-peak", opt.truePeak, "With --loudness: the highest true peak; a gain that would pass it is lowered (said in the report), never clipped or limited")->capture_default_str()->check(finite)->check(CLI::Range(-70.0, 0.0).description(""))->type_name("DBTP")->needs("--loudness");
    app.add_flag("--match-voices", opt.matchVoices, "Level-match the voices: after the effect, the gain that brings the voice to The Abyss's loudness on speech");
    app.add_flag("-r,--recursive", opt.recursive, "The inputs are folders: render every sound file under them into the same tree under --out-dir (names kept, the extension from --format); each file is written or not on its own, and a file that fails leaves the rest to finish (exit 1, the failures listed)");
    app.add_flag("--skip-existing", opt.skipExisting, "With -r: leave an output that is there and newer than its input")->needs("-r");
    app.add_flag("--dry-run", opt.dryRun, "Check everything and print what would be rendered, skipped or fail; write nothing");
    app.add_flag("--list", opt.list, "Print the parameters (after the settings), the voices with what each is like and the presets, then stop (with --json: as JSON)");
    app.add_flag("-q,--quiet", opt.quiet, "Print nothing but errors");
    app.add_flag("--json", opt.json, "Print a summary in JSON: per output peak, RMS, loudness (LUFS), loudness range, true peak, length and realtime factor");
    // The default is the CPUs this process may use (its affinity, a cgroup's
    // quota): the help, and the manual page made from it, say that rather
    // than one machine's count.
    app.get_option("--jobs")->default_str("the CPUs this process may use");
    app.footer(
        "Outputs and --save-state appear together when everything succeeded; a failure or Ctrl-C leaves none\n"
        "(exit 1, or 130 for a signal). A bad command line exits with 2.\n\n"
        "Examples:\n"
        "  gravemaw-render voice.wav -o ferryman.wav --voice Ferryman --set possession=70 --set rasp=Off\n"
        "  gravemaw-render voice.flac --all-voices gallery/ --json\n"
        "  gravemaw-render voice.wav -o legion.flac --preset legion-horde --set crypt=50\n"
        "  gravemaw-render voice.wav -o eater.wav --voice world-eater --tail 5\n"
        "  gravemaw-render --voice \"Hell Priest\" --set crypt=80 --save-state priest.fxp\n"
        "  gravemaw-render take*.wav --out-dir processed/ --state priest.fxp\n"
        "  gravemaw-render -r takes/ --out-dir mastered/ --format flac --loudness -16 --skip-existing\n"
        "  gravemaw-render --list");

}

}  // namespace
}  // namespace render

int main(int argc, char** argv) {
    using namespace render;
    catchSignals();
    // One open file per input until its render: raise the soft limit to the hard one.
    if (rlimit lim{}; getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    Options opt;
    opt.jobs = settings::usableCpus();

    CLI::App app{"Renders sound files through Gravemaw (or another VST 2.x effect library), as a plug-in host would.",
                 kTool};
    declareOptions(app, opt);

    if (const std::optional<int> done = settings::parseCommandLine(app, argc, argv, kTool, GRAVEMAW_RENDER_VERSION))
        return *done;

    try {
        return run(opt);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "%s: %s\n", kTool, e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", kTool, e.what());
        return 1;
    }
}
