#include "tools/render/batch.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <utility>

#include "tools/render/audio_file.h"
#include "tools/render/error.h"
#include "tools/render/report.h"
#include "tools/settings/command_line.h"

namespace fs = std::filesystem;

namespace render {
namespace {

// What the batch reads: a sound file by its name, and its place in the tree.
struct Found {
    fs::path file, relative;
};

// A file and folder identity that no spelling of a path changes.
using FileId = std::pair<dev_t, ino_t>;

bool identityOf(const fs::path& p, FileId& out) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return false;
    out = {st.st_dev, st.st_ino};
    return true;
}

bool isSoundName(const fs::path& p) {
    try {
        containerOfName(p.string());
        return true;
    } catch (const Error&) {
        return false;
    }
}

// Every sound file under `dir`, following links to folders; a link back to
// a folder on the way down is a loop, which no walk ends.
void walk(const fs::path& dir, const fs::path& relative, std::vector<FileId>& ancestors, std::vector<Found>& found) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    if (ec) throw UsageError("cannot read the folder " + settings::quoted(dir.string()) + ": " + ec.message());
    std::sort(entries.begin(), entries.end());
    for (const fs::path& e : entries) {
        if (fs::is_directory(e, ec)) {
            FileId idy;
            if (!identityOf(e, idy)) continue;
            if (std::find(ancestors.begin(), ancestors.end(), idy) != ancestors.end())
                throw UsageError(settings::quoted(e.string()) + " is a symbolic link back to a folder above it (a loop); remove it or render the folders apart");
            ancestors.push_back(idy);
            walk(e, relative / e.filename(), ancestors, found);
            ancestors.pop_back();
        } else if (fs::is_regular_file(e, ec) && isSoundName(e) && e.filename().string()[0] != '.') {
            found.push_back({e, relative / e.filename()});
        }
    }
}

// Whether `inner` is `outer` or lies inside it, by the folders' identities.
bool inside(const fs::path& inner, const FileId& outer) {
    std::error_code ec;
    for (fs::path p = fs::weakly_canonical(inner, ec); !ec; p = p.parent_path()) {
        FileId idy;
        if (identityOf(p, idy) && idy == outer) return true;
        if (p == p.parent_path()) break;
    }
    return false;
}

std::vector<Found> findInputs(const Options& opt) {
    std::vector<Found> found;
    std::error_code ec;
    for (const std::string& in : opt.inputs) {
        if (!fs::exists(in, ec)) throw UsageError("no such folder: " + settings::quoted(in));
        if (!fs::is_directory(in, ec))
            throw UsageError("-r takes folders; " + settings::quoted(in) + " is a file (render a file without -r)");
        FileId idy;
        identityOf(in, idy);
        if (inside(opt.outDir, idy))
            throw UsageError("the output folder " + settings::quoted(opt.outDir) + " is inside the input folder " + settings::quoted(in) +
                             "; give an output folder outside it");
        std::vector<FileId> ancestors{idy};
        // Several input folders keep their own names under the output folder.
        fs::path name = fs::path(in).lexically_normal();
        if (name.filename().empty()) name = name.parent_path();  // "takes/"
        walk(in, opt.inputs.size() > 1 ? name.filename() : fs::path(), ancestors, found);
    }
    return found;
}

// The output of one input, or an Error for the failures list.
std::unique_ptr<Job> jobFor(const Options& opt, const Identity& id, const FormatRequest& request, const Found& f) {
    auto job = std::make_unique<Job>();
    job->input = f.file.string();
    job->file = InputFile::open(job->input);
    const SF_INFO info = SoundIn(job->file).info();
    const Container* container = request.container != nullptr ? request.container : containerOf(info.format);
    if (container == nullptr)
        throw Error("is " + describeFormat(info.format) + ", which the renderer does not write; give --format");
    job->format = chooseFormat(*container, request.sub, info.format, std::min(id.numOutputs, 2), info.samplerate, opt.bitrate, job->input);
    const std::string ext = f.file.extension().string();
    const fs::path name = f.relative.parent_path() / (f.file.stem().string() + (hasExtension(*container, ext) ? ext : std::string(".") + container->exts[0]));
    job->output = (fs::path(opt.outDir) / name).string();
    job->label = shown(name.string());
    const int64_t frames = info.frames > 0 && info.frames < (int64_t{1} << 40) ? info.frames : 0;
    job->rate = info.samplerate;
    job->total = frames + static_cast<int64_t>(std::llround((opt.tail >= 0.0 ? opt.tail : 2.0) * info.samplerate));
    if (opt.normalise()) job->passes = 2;  // measured, then written
    job->total *= job->passes;
    return job;
}

// An output there already and newer than its input.
bool upToDate(const std::string& output, const std::string& input) {
    struct stat o {}, i {};
    if (::stat(output.c_str(), &o) != 0 || ::stat(input.c_str(), &i) != 0) return false;
    return o.st_mtim.tv_sec > i.st_mtim.tv_sec || (o.st_mtim.tv_sec == i.st_mtim.tv_sec && o.st_mtim.tv_nsec > i.st_mtim.tv_nsec);
}

}  // namespace

Batch planBatch(const Options& opt, const Identity& id) {
    if (opt.outDir.empty()) throw UsageError("-r renders folders into --out-dir OUT; give one");
    if (!opt.output.empty() || !opt.allVoicesDir.empty()) throw UsageError("-r writes into --out-dir; leave out -o and --all-voices");
    if (opt.inputs.empty()) throw UsageError("-r needs at least one input folder");
    std::error_code ec;
    if (fs::exists(opt.outDir, ec) && !fs::is_directory(opt.outDir, ec))
        throw UsageError(settings::quoted(opt.outDir) + " is a file, not a folder for the outputs");
    const FormatRequest request = opt.format.empty() ? FormatRequest{} : parseFormat(opt.format);
    const std::vector<Found> found = findInputs(opt);

    std::set<FileId> inputs;
    for (const Found& f : found) {
        FileId idy;
        if (identityOf(f.file, idy)) inputs.insert(idy);
    }
    Batch b;
    std::set<std::string> outputs, folders;
    for (const Found& f : found) {
        std::unique_ptr<Job> job;
        try {
            job = jobFor(opt, id, request, f);
        } catch (const Error& e) {
            b.failed.emplace_back(f.file.string(), e.what());
            continue;
        }
        FileId idy;
        if (identityOf(job->output, idy) && inputs.count(idy) != 0)
            throw UsageError("the output " + settings::quoted(job->output) + " would be written over the input " +
                             settings::quoted(job->input) + "; give another --out-dir");
        if (!outputs.insert(fs::path(job->output).lexically_normal().string()).second)
            throw UsageError("two inputs would write " + settings::quoted(job->output) + " (the same name in other containers); render them apart");
        if (opt.skipExisting && upToDate(job->output, job->input)) {
            b.skipped.push_back(job->output);
            continue;
        }
        for (fs::path p = fs::path(job->output).parent_path().lexically_normal(); !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
            folders.insert(p.string());
            if (p == p.parent_path()) break;
        }
        b.jobs.push_back(std::move(job));
    }
    // Outermost first: a folder's name sorts before those inside it.
    b.folders.assign(folders.begin(), folders.end());
    return b;
}

void printDryRun(const Batch& batch) {
    for (const auto& j : batch.jobs) std::printf("render %s -> %s\n", shown(j->input).c_str(), shown(j->output).c_str());
    for (const std::string& s : batch.skipped) std::printf("skip %s (newer than its input)\n", shown(s).c_str());
    for (const auto& [in, why] : batch.failed) std::printf("fail %s: %s\n", shown(in).c_str(), why.c_str());
}

}  // namespace render
