#include "tools/render/plan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "effect/factory_presets.h"
#include "tools/render/error.h"
#include "tools/render/fxp.h"
#include "tools/render/job.h"
#include "tools/render/report.h"
#include "tools/render/resampler.h"
#include "tools/settings/command_line.h"

namespace fs = std::filesystem;

namespace render {
namespace {

// A preset of Gravemaw is a few hundred bytes; a state file past this is no preset.
constexpr size_t kMaxStateBytes = 1 << 20;

std::string selfDir() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : exe.parent_path().string();
}



// The settings of a chosen preset as the requests --set would make: every
// parameter it lists, by index, its plain value as a number (a list entry or
// switch position by its index).
std::vector<std::pair<std::string, std::string>> presetRequests(const std::string& name, const Identity& id) {
    if (!isGravemaw(id))
        throw Error("--preset names Gravemaw's chosen settings; " + shown(id.name) + " ('" + fourCC(id.uniqueId) + "') has none");
    const gravemaw::FactoryPreset* preset = gravemaw::findFactoryPreset(trim(name).c_str());
    if (preset == nullptr) {
        std::string valid;
        for (size_t k = 0; k < gravemaw::kNumFactoryPresets; ++k)
            valid += std::string(k ? ", " : "") + "'" + gravemaw::kFactoryPresets[k].name + "' (" + gravemaw::kFactoryPresets[k].slug + ")";
        throw Error("no preset " + settings::quoted(trim(name)) + "; valid: " + valid);
    }
    std::vector<std::pair<std::string, std::string>> requests;
    for (size_t v = 0; v < preset->numValues; ++v)
        requests.emplace_back(std::to_string(static_cast<int>(preset->values[v].param)),
                              number(static_cast<double>(preset->values[v].plain)));
    return requests;
}


// A state file: a regular file of at most kMaxStateBytes, read once.
std::vector<uint8_t> readState(const std::string& path) {
    // Not blocking: a FIFO is refused below rather than waited on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) throw Error("no such file: " + settings::quoted(path));
        throw Error("cannot open " + settings::quoted(path) + ": " + std::strerror(errno));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (fstat(fd, &st) != 0) throw Error("cannot read " + settings::quoted(path) + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw Error(settings::quoted(path) + " is not a regular file; --state takes a .fxp preset file");
    const std::string tooLarge = settings::quoted(path) + " is larger than 1 MiB, which no preset is; --state takes a .fxp preset file";
    if (static_cast<uint64_t>(st.st_size) > kMaxStateBytes) throw Error(tooLarge);
    std::vector<uint8_t> bytes(kMaxStateBytes + 1);
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error("cannot read " + settings::quoted(path) + ": " + std::strerror(errno));
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got > kMaxStateBytes) throw Error(tooLarge);  // it grew while read
    bytes.resize(got);
    return bytes;
}

// Two names of one file: the same path however spelled (`.`, `..`, symbolic
// links on the way or at the end) or the same file under two names (a hard link).
bool samePlace(const std::string& a, const std::string& b) {
    std::error_code ea, eb, ec;
    const fs::path ca = fs::weakly_canonical(a, ea), cb = fs::weakly_canonical(b, eb);
    if (!ea && !eb && ca == cb) return true;
    return fs::exists(a, ec) && fs::exists(b, ec) && fs::equivalent(a, b, ec);
}

// The longest file name the folder takes (NAME_MAX where it cannot tell).
size_t longestName(const fs::path& folder) {
    const long n = pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    return n > 0 ? static_cast<size_t>(n) : NAME_MAX;
}


}  // namespace

// The library built for this machine: an explicit choice first, then next
// to this program (dist/, the build, an install prefix's lib/vst), then the
// folders hosts scan.
std::string findPlugin(const std::string& given) {
    std::error_code ec;
    if (!given.empty()) {
        if (!fs::exists(given, ec)) throw Error("no such plug-in library: " + settings::quoted(given));
        if (!fs::is_regular_file(given, ec)) throw Error(settings::quoted(given) + " is not a plug-in library (not a regular file)");
        return given;
    }
    if (const char* env = std::getenv("GRAVEMAW_PLUGIN"); env != nullptr && *env != '\0') return env;
    const std::string file = std::string("gravemaw-") + GRAVEMAW_ARCH_NAME + ".so";
    const fs::path dir = selfDir();
    std::vector<fs::path> places{dir / file, dir / ".." / "lib" / "vst" / file};
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') places.push_back(fs::path(home) / ".vst" / file);
    places.push_back(fs::path("/usr/local/lib/vst") / file);
    places.push_back(fs::path("/usr/lib/vst") / file);
    for (const fs::path& p : places)
        if (fs::is_regular_file(p, ec)) return fs::weakly_canonical(p, ec).string();
    throw Error("no " + file + " found next to " + kTool + " or in ~/.vst, /usr/local/lib/vst, /usr/lib/vst; give one with --plugin PATH");
}

// The chosen settings belong to Gravemaw; another effect has none.
bool isGravemaw(const Identity& id) { return id.uniqueId == gravemaw::kUniqueId; }

const ParamDesc* voiceParam(const std::vector<ParamDesc>& params) {
    const ParamDesc* p = findParam(params, "voice");
    return p != nullptr && p->stepped() ? p : nullptr;
}


// Every check of the written paths, before anything is written: each one
// in a folder that is there (or will be made), with a name the folder takes,
// no folder itself, and none the same file as anything the command reads or
// as another written path.
void checkWritten(const std::vector<Written>& written, const std::vector<std::pair<std::string, std::string>>& read) {
    for (size_t i = 0; i < written.size(); ++i) {
        const Written& w = written[i];
        const fs::path p(w.path), parent = p.parent_path();
        std::error_code ec;
        if (fs::is_directory(p, ec)) throw Error(w.what + " " + settings::quoted(w.path) + " is a folder; give a file name");
        for (const auto& [path, what] : read)
            if (samePlace(w.path, path))
                throw Error(w.what + " " + settings::quoted(w.path) + " is an input (" + what + " " + settings::quoted(path) + "); give another name");
        for (size_t j = 0; j < i; ++j)
            if (samePlace(w.path, written[j].path))
                throw Error(w.what == written[j].what && w.what == "the output"
                                ? "two renders would write " + settings::quoted(w.path) + "; give the inputs different names"
                                : w.what + " " + settings::quoted(w.path) + " is also " + written[j].what + " " + settings::quoted(written[j].path) +
                                      "; give another name");
        const bool folderThere = parent.empty() || fs::is_directory(parent, ec);
        if (!w.inOutputFolder && !folderThere) throw Error("no such folder: " + settings::quoted(parent.string()));
        const size_t most = folderThere ? longestName(parent) : size_t{NAME_MAX};
        if (p.filename().string().size() > most)
            throw Error(w.what + " " + settings::quoted(w.path) + " has a name of " + std::to_string(p.filename().string().size()) +
                        " bytes; the folder takes at most " + std::to_string(most));
    }
}

void planOutputs(const Options& opt, const Plan& plan, const Identity& id, Effect& probe,
                 std::vector<std::unique_ptr<Job>>& jobs, std::string& dir) {
    const FormatRequest request = opt.format.empty() ? FormatRequest{} : parseFormat(opt.format);
    std::error_code ec;
    dir = !opt.allVoicesDir.empty() ? opt.allVoicesDir : opt.outDir;
    if (dir.empty() && !opt.output.empty() && fs::is_directory(opt.output, ec)) dir = opt.output;
    if (dir.empty() && opt.inputs.size() > 1) throw Error("several inputs need --out-dir DIR or --all-voices DIR, not -o");
    if (!dir.empty() && fs::exists(dir, ec) && !fs::is_directory(dir, ec))
        throw Error(settings::quoted(dir) + " is a file, not a folder for the outputs");

    std::vector<std::optional<Setting>> voices{std::nullopt};
    if (!opt.allVoicesDir.empty()) {
        const ParamDesc* vp = voiceParam(plan.params);
        if (vp == nullptr) throw Error(shown(id.name) + " has no Voice parameter to go through");
        voices.clear();
        for (size_t k = 0; k < vp->steps.size(); ++k) voices.emplace_back(probe.resolveStep(*vp, k));
    }
    const int outCh = std::min(id.numOutputs, 2);
    std::vector<std::string> notes;  // said once every check has passed
    for (const std::string& input : opt.inputs) {
        // Every input is opened once, and checked before anything renders.
        const std::shared_ptr<InputFile> file = InputFile::open(input);
        auto reader = std::make_unique<SoundIn>(file);
        const SF_INFO info = reader->info();
        if (!file->seekable() && opt.normalise())
            throw Error(settings::quoted(input) + " is a pipe, which reads once, and --loudness reads it twice (to measure, then to " +
                        "write); copy it to a file first");
        if (!file->seekable() && voices.size() > 1)
            throw Error(settings::quoted(input) + " is a pipe, which reads once, and --all-voices reads it " +
                        std::to_string(voices.size()) + " times; copy it to a file first");
        // The container: the output's name says it, and --format, where
        // given, must say the same; into a folder, --format or the input's.
        const Container* container = request.container;
        if (dir.empty()) {
            const Container& named = containerOfName(opt.output);
            if (container != nullptr && container != &named)
                throw Error(settings::quoted(opt.output) + " is named as " + named.shown + " but --format asks for " + container->shown +
                            "; name it ." + container->exts[0] + " or leave out --format");
            container = &named;
        } else if (container == nullptr) {
            container = containerOf(info.format);
            if (container == nullptr)
                throw Error(settings::quoted(input) + " is " + describeFormat(info.format) +
                            ", which the renderer does not write; give --format wav, flac, aiff, ogg, opus or mp3");
        }
        const OutputFormat format =
            chooseFormat(*container, request.sub, info.format, outCh, info.samplerate, opt.bitrate, input);
        const int rate = pluginRateFor(info.samplerate);
        if (rate != info.samplerate)
            notes.push_back(settings::quoted(input) + " is at " + std::to_string(info.samplerate) + " Hz, outside the plug-in's " +
                            std::to_string(kLowestPluginRate) + " to " + std::to_string(kHighestPluginRate) +
                            " Hz: rendering at " + std::to_string(rate) + " Hz, resampled there and back with libsoxr");
        // For the progress only: a pipe may not tell its length, a quiet tail ends when it ends.
        const int64_t frames = info.frames > 0 && info.frames < (int64_t{1} << 40) ? info.frames : 0;
        const double tail = opt.tail >= 0.0 ? opt.tail : 2.0;
        for (size_t v = 0; v < voices.size(); ++v) {
            auto job = std::make_unique<Job>();
            job->input = input;
            job->file = file;
            if (v == 0) job->reader = std::move(reader);
            job->voice = voices[v];
            job->format = format;
            job->output = opt.output;
            if (!dir.empty()) {
                const fs::path in(input);
                std::string name = in.stem().string();
                if (voices[v]) {
                    char nn[32];
                    std::snprintf(nn, sizeof nn, "-%02zu-", v);
                    const std::string s = settings::shortName(voices[v]->display);
                    name += nn + (s.empty() ? std::string("voice") : s);
                }
                // The input's own spelling where it names the output's container.
                name += hasExtension(*container, in.extension().string()) ? in.extension().string()
                                                                          : std::string(".") + container->exts[0];
                job->output = (fs::path(dir) / name).string();
            }
            job->label = shown(voices[v] ? voices[v]->display : fs::path(job->output).stem().string());
            job->total = frames + static_cast<int64_t>(std::llround(tail * info.samplerate));
            job->rate = info.samplerate;
            if (opt.normalise()) job->passes = 2;  // measured, then written
            job->total *= job->passes;
            jobs.push_back(std::move(job));
        }
    }
    if (!opt.quiet)
        for (const std::string& n : notes) std::fprintf(stderr, "%s: %s\n", kTool, n.c_str());
}

std::vector<uint8_t> planSettings(const Options& opt, const Identity& id, Effect& probe, Plan& plan) {
    if (!opt.state.empty()) {
        Preset p;
        try {
            p = decodeFxp(readState(opt.state));
        } catch (const Error& e) {
            const std::string what = e.what();
            throw Error(what.find(settings::quoted(opt.state)) != std::string::npos ? what : settings::quoted(opt.state) + ": " + what);
        }
        if (p.pluginId != id.uniqueId)
            throw Error(settings::quoted(opt.state) + " is a preset for the plug-in '" + fourCC(p.pluginId) + "', not for " +
                        shown(id.name) + " ('" + fourCC(id.uniqueId) + "')");
        probe.loadChunk(p.chunk);
        plan.chunk = p.chunk;
    }
    // The settings apply in one order: --preset (or --state), then every
    // --set as given, then --voice, which so wins over a --set voice=.
    std::vector<std::pair<std::string, std::string>> requests;
    if (!opt.preset.empty()) requests = presetRequests(opt.preset, id);
    for (const std::string& s : opt.sets) {
        std::pair<std::string, std::string> request;
        std::string error;
        if (!settings::splitAssignment(s, request, error)) throw Error(error);
        requests.push_back(std::move(request));
    }
    if (!opt.voice.empty()) {
        const ParamDesc* vp = voiceParam(plan.params);
        if (vp == nullptr) throw Error(shown(id.name) + " has no Voice parameter");
        requests.emplace_back(vp->id, opt.voice);
    }
    for (const auto& [key, value] : requests) {
        const ParamDesc* p = findParam(plan.params, key);
        if (p == nullptr)
            throw Error("unknown parameter " + settings::quoted(trim(key)) + "; " + shown(id.name) + " has " + paramNames(plan.params));
        if (!opt.allVoicesDir.empty() && p == voiceParam(plan.params))
            throw Error("--all-voices goes through every voice; leave out " + settings::quoted(trim(key) + "="));
        std::string warning;
        plan.settings.push_back(probe.resolve(*p, value, &warning));
        if (!warning.empty() && !opt.quiet) std::fprintf(stderr, "%s: warning: %s\n", kTool, warning.c_str());
    }

    std::vector<uint8_t> state;  // --save-state: written with the outputs, when they all succeed
    if (!opt.saveState.empty()) {
        Preset p;
        p.pluginId = id.uniqueId;
        p.pluginVersion = id.version;
        p.numPrograms = id.numPrograms;
        p.name = fs::path(opt.saveState).stem().string();
        p.chunk = probe.chunk();
        if (!id.chunks || p.chunk.empty()) throw Error(shown(id.name) + " keeps no state chunk to save");
        state = encodeFxp(p);
    }

    std::vector<std::unique_ptr<Job>> jobs;
    std::string dir;
    return state;
}

}  // namespace render
