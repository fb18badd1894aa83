// gravemaw-render: renders sound files through a VST 2.x effect library,
// driving it through the project's host (tools/host/) the way a plug-in host would.
//
// What a command writes appears all at once or not at all: every check comes
// first (inputs, formats, names, and no written path that is an input or
// another output), then every output and the saved state are written under
// temporary names in their own folders, and renamed to their final names
// only when all of them are complete. A failure or a signal removes the
// temporaries.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "effect/factory_presets.h"
#include "effect/ring_out.h"
#include "tools/host/vst2_host.h"
#include "tools/render/audio_file.h"
#include "tools/render/effect.h"
#include "tools/render/error.h"
#include "tools/render/fxp.h"
#include "tools/render/resampler.h"
#include "tools/settings/command_line.h"
#include "tools/settings/voice_notes.h"

namespace fs = std::filesystem;

namespace render {
namespace {

constexpr const char* kTool = "gravemaw-render";

// The default tail: on after the input until the output has stayed below
// -90 dBFS for 100 ms (the echoes have died away under anything a 16-bit
// file holds), at most a minute (the longest Crypt dies away well before).
using gravemaw::kQuietLevel;
using gravemaw::kQuietSeconds;
using gravemaw::kLongestTail;
// A preset of Gravemaw is a few hundred bytes; a state file past this is no preset.
constexpr size_t kMaxStateBytes = 1 << 20;

std::atomic<bool> gStop{false};  // a failed job: every render stops

// What an interruption removes. Filled in before the first file is made and
// left alone while the program can be interrupted, so the signal handler
// reads it as it is.
struct Cleanup {
    std::vector<std::string> temps;    // every temporary of this run
    std::vector<std::string> folders;  // folders made for the outputs, outermost first
};
std::atomic<const Cleanup*> gCleanup{nullptr};
static_assert(std::atomic<const Cleanup*>::is_always_lock_free);

// Async-signal-safe: unlink and rmdir only.
void discard(const Cleanup& c) {
    for (const std::string& t : c.temps) unlink(t.c_str());
    for (size_t i = c.folders.size(); i-- > 0;) rmdir(c.folders[i].c_str());
}

// SIGINT, SIGTERM, SIGHUP at any point, a blocking open of a FIFO included:
// the temporaries go, the program ends with 130. Final names are only ever
// written with these signals blocked, so none holds a part of this run.
extern "C" void onSignal(int) {
    if (const Cleanup* c = gCleanup.load()) discard(*c);
    static const char msg[] = "gravemaw-render: interrupted; unfinished outputs removed\n";
    const ssize_t ignored = write(STDERR_FILENO, msg, sizeof msg - 1);
    (void)ignored;
    _exit(130);
}

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

void catchSignals() {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals) sigaction(s, &sa, nullptr);
}

void maskSignals(int how) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kSignals) sigaddset(&set, s);
    pthread_sigmask(how, &set, nullptr);
}

struct Options {
    std::vector<std::string> inputs;
    std::string output, outDir, allVoicesDir, plugin, voice, preset, state, saveState, format;
    std::vector<std::string> sets;
    int block = 512;
    int bitrate = 0;     // kbps; 0: the container's default
    double tail = -1.0;  // seconds; negative: until the output is quiet
    int jobs = 1;
    bool list = false, quiet = false, json = false;
};

// ---------------------------------------------------------------- plug-in

std::string selfDir() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : exe.parent_path().string();
}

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

// ---------------------------------------------------------------- jobs

struct Result {
    int64_t frames = 0;
    int channels = 0, rate = 0, pluginRate = 0;
    double peak = 0.0, sumSquares = 0.0, processSeconds = 0.0;
    std::vector<std::string> display;  // every parameter's text as rendered
};

struct Job {
    std::string input, output, temp, label;
    std::shared_ptr<InputFile> file;  // the input, opened once
    std::unique_ptr<SoundIn> reader;  // the first job of an input takes the one its checks read
    OutputFormat format;
    std::optional<Setting> voice;  // one step of the voice list (--all-voices)
    int64_t total = 0;             // output frames, as far as known before (for the progress)
    std::atomic<int64_t> done{0};
    std::atomic<int> stage{0};  // 0 waiting, 1 rendering, 2 finished
    Result result;
};

struct Plan {
    std::string pluginPath;
    std::vector<ParamDesc> params;
    std::vector<uint8_t> chunk;     // --state, loaded first
    std::vector<Setting> settings;  // then --set in order, then --voice
};

// The plug-in's input, block by block at the plug-in's rate: the file's
// frames as they are, or through a resampler when the file is at a rate the
// plug-in does not run at; silence after the end.
class Feed {
public:
    Feed(SoundIn& in, int pluginRate) : in_(in), channels_(in.info().channels) {
        if (pluginRate != in.info().samplerate)
            resampler_ = std::make_unique<Resampler>(in.info().samplerate, pluginRate, channels_);
    }
    // Fills `out` with `frames` interleaved frames of the file's channels.
    void take(float* out, int32_t frames) {
        const size_t ch = static_cast<size_t>(channels_), want = static_cast<size_t>(frames);
        size_t got = 0;
        if (!resampler_) {
            got = inputOver_ ? 0 : static_cast<size_t>(in_.read(out, frames));
            fileFrames_ += static_cast<int64_t>(got);
            if (got < want) inputOver_ = true;
        } else {
            while (fifo_.size() / ch - head_ < want && !finished_) refill();
            got = std::min(want, fifo_.size() / ch - head_);
            std::copy_n(fifo_.begin() + static_cast<std::ptrdiff_t>(head_ * ch), got * ch, out);
            head_ += got;
            if (head_ * ch * 2 > fifo_.size()) {  // keep the buffer short
                fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<std::ptrdiff_t>(head_ * ch));
                head_ = 0;
            }
        }
        std::fill(out + got * ch, out + want * ch, 0.0f);
    }
    // Whether everything of the file has been handed out (silence follows).
    bool over() const { return resampler_ ? finished_ && head_ * static_cast<size_t>(channels_) >= fifo_.size() : inputOver_; }
    // Frames the file held, once over.
    int64_t fileFrames() const { return fileFrames_; }

private:
    void refill() {
        constexpr int64_t kChunk = 4096;
        if (inputOver_) {
            resampler_->finish(fifo_);
            finished_ = true;
            return;
        }
        chunk_.resize(static_cast<size_t>(kChunk * channels_));
        const int64_t got = in_.read(chunk_.data(), kChunk);
        fileFrames_ += got;
        if (got < kChunk) inputOver_ = true;
        resampler_->push(chunk_.data(), static_cast<size_t>(got), fifo_);
    }

    SoundIn& in_;
    const int channels_;
    std::unique_ptr<Resampler> resampler_;
    std::vector<float> fifo_, chunk_;
    size_t head_ = 0;
    int64_t fileFrames_ = 0;
    bool inputOver_ = false, finished_ = false;
};

// The plug-in's output on its way into the file: written as it is, or
// resampled back to the file's rate; exactly the total frames in the end,
// once one is set, else all the plug-in gave.
class Drain {
public:
    Drain(SoundOut& out, int channels, int pluginRate, int fileRate, Result& r)
        : out_(out), channels_(static_cast<size_t>(channels)), r_(r) {
        if (pluginRate != fileRate) resampler_ = std::make_unique<Resampler>(pluginRate, fileRate, channels);
    }
    int64_t written() const { return written_; }
    void setTotal(int64_t frames) { total_ = frames; }
    void put(const float* interleaved, int32_t frames) {
        if (!resampler_) return write(interleaved, frames);
        buf_.clear();
        resampler_->push(interleaved, static_cast<size_t>(frames), buf_);
        write(buf_.data(), static_cast<int64_t>(buf_.size() / channels_));
    }
    // After the last block: what the resampler still holds, then silence up to the total.
    void finish() {
        if (resampler_) {
            buf_.clear();
            resampler_->finish(buf_);
            write(buf_.data(), static_cast<int64_t>(buf_.size() / channels_));
        }
        buf_.assign(4096 * channels_, 0.0f);
        while (total_ != kOpen && written_ < total_) write(buf_.data(), std::min<int64_t>(4096, total_ - written_));
    }

private:
    void write(const float* v, int64_t frames) {
        frames = std::min(frames, total_ - written_);
        if (frames <= 0) return;
        for (size_t k = 0; k < static_cast<size_t>(frames) * channels_; ++k) {
            r_.peak = std::max(r_.peak, static_cast<double>(std::fabs(v[k])));
            r_.sumSquares += static_cast<double>(v[k]) * v[k];
        }
        out_.write(v, frames);
        written_ += frames;
        r_.frames = written_;
    }

    static constexpr int64_t kOpen = INT64_MAX;
    SoundOut& out_;
    const size_t channels_;
    int64_t total_ = kOpen;
    Result& r_;
    std::unique_ptr<Resampler> resampler_;
    std::vector<float> buf_;
    int64_t written_ = 0;
};

// Opens a temporary that planning made, never making one: after an
// interruption has removed it, nothing comes back under its name.
int openTemp(const std::string& temp, const std::string& shownAs) {
    const int fd = ::open(temp.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw Error("cannot write " + settings::quoted(shownAs) + ": " + std::strerror(errno));
    return fd;
}

void renderJob(const host::Library& lib, const Plan& plan, const Options& opt, Job& job) {
    std::unique_ptr<SoundIn> in = job.reader ? std::move(job.reader) : std::make_unique<SoundIn>(job.file);
    const SF_INFO info = in->info();
    Effect fx(lib, plan.pluginPath);
    if (!plan.chunk.empty()) fx.loadChunk(plan.chunk);
    for (const Setting& s : plan.settings) fx.apply(s);
    if (job.voice) fx.apply(*job.voice);
    for (const ParamDesc& p : plan.params) job.result.display.push_back(fx.display(p.index));
    const int rate = pluginRateFor(info.samplerate);
    fx.start(rate, opt.block);

    const Identity& id = fx.identity();
    const int fileCh = info.channels, outCh = std::min(id.numOutputs, 2);
    const size_t block = static_cast<size_t>(opt.block);
    std::vector<float> fileBuf(block * static_cast<size_t>(fileCh)), outBuf(block * static_cast<size_t>(outCh));
    std::vector<std::vector<float>> ins(static_cast<size_t>(std::max(id.numInputs, 2)), std::vector<float>(block));
    std::vector<std::vector<float>> outs(static_cast<size_t>(std::max(id.numOutputs, 2)), std::vector<float>(block));
    std::vector<float*> inPtr, outPtr;
    for (auto& b : ins) inPtr.push_back(b.data());
    for (auto& b : outs) outPtr.push_back(b.data());

    Result& r = job.result;
    r.channels = outCh;
    r.rate = info.samplerate;
    r.pluginRate = rate;

    SoundOut out(openTemp(job.temp, job.output), job.output, job.format, info.samplerate, outCh);
    Feed feed(*in, rate);
    Drain drain(out, outCh, rate, info.samplerate, r);
    // A plug-in that reports a latency is rendered that much longer and its
    // first frames dropped, so the output lines up with the input. The
    // length is known once the input has ended (a pipe tells it no sooner):
    // a given tail makes it the file's frames and the tail at the file's
    // rate (through a resampler the plug-in renders that length at its own);
    // by default the render goes on until the output has been quiet long
    // enough, or the longest tail has passed.
    const int64_t delay = id.initialDelay;
    const bool untilQuiet = opt.tail < 0.0;
    const int64_t quietFrames = static_cast<int64_t>(std::ceil(kQuietSeconds * rate));
    int64_t end = INT64_MAX, inputEnd = INT64_MAX, quietSince = -1;
    for (int64_t pos = 0; pos < end;) {
        if (gStop.load(std::memory_order_relaxed)) throw Cancelled();
        int32_t n = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(block), end - pos));
        const bool wasOver = feed.over();
        feed.take(fileBuf.data(), n);
        if (!wasOver && feed.over()) {
            inputEnd = pos + n + delay;
            if (untilQuiet) {
                end = inputEnd + static_cast<int64_t>(std::llround(kLongestTail * rate));
            } else {
                const int64_t total = feed.fileFrames() + static_cast<int64_t>(std::llround(opt.tail * info.samplerate));
                drain.setTotal(total);
                end = (rate == info.samplerate ? total
                                               : static_cast<int64_t>(std::ceil(static_cast<double>(total) * rate / info.samplerate))) +
                      delay;
            }
            // The input's own frames in this block lie before `end`: only silence is cut.
            n = static_cast<int32_t>(std::min<int64_t>(n, std::max<int64_t>(end - pos, 0)));
            if (n == 0) break;
        }
        for (int32_t i = 0; i < n; ++i) {
            const float l = fileBuf[static_cast<size_t>(i * fileCh)];
            const float rr = fileCh > 1 ? fileBuf[static_cast<size_t>(i * fileCh + 1)] : l;
            // Mono goes to both inputs, as a host feeds a mono track.
            if (id.numInputs == 1) {
                ins[0][static_cast<size_t>(i)] = fileCh > 1 ? 0.5f * (l + rr) : l;
            } else {
                ins[0][static_cast<size_t>(i)] = l;
                ins[1][static_cast<size_t>(i)] = rr;
                for (size_t c = 2; c < ins.size(); ++c) ins[c][static_cast<size_t>(i)] = 0.0f;
            }
        }
        const auto t0 = std::chrono::steady_clock::now();
        fx.process(inPtr.data(), outPtr.data(), n);
        r.processSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

        const int32_t skip = static_cast<int32_t>(pos < delay ? std::min<int64_t>(delay - pos, n) : 0);
        size_t k = 0;
        for (int32_t i = skip; i < n; ++i) {
            bool loud = false;
            for (int c = 0; c < outCh; ++c) {
                const float v = outs[static_cast<size_t>(c)][static_cast<size_t>(i)];
                outBuf[k++] = v;
                loud = loud || !(std::fabs(v) < kQuietLevel);
            }
            if (loud) quietSince = -1;
            else if (quietSince < 0) quietSince = pos + i;
        }
        pos += n;
        drain.put(outBuf.data(), n - skip);
        job.done.store(drain.written(), std::memory_order_relaxed);
        if (untilQuiet && pos >= inputEnd && quietSince >= 0 && pos - quietSince >= quietFrames) break;
    }
    drain.finish();
    out.close();
}

// ---------------------------------------------------------------- progress

int terminalWidth() {
    winsize w{};
    return ioctl(STDERR_FILENO, TIOCGWINSZ, &w) == 0 && w.ws_col > 20 ? w.ws_col : 80;
}

void drawProgress(const std::vector<std::unique_ptr<Job>>& jobs) {
    int64_t done = 0, total = 0;
    size_t finished = 0;
    std::string active;
    for (const auto& j : jobs) {
        const int stage = j->stage.load();
        // A job's length is an estimate until it ends (a quiet tail, a pipe).
        const int64_t d = stage == 2 ? j->total : std::min(j->done.load(std::memory_order_relaxed), j->total);
        done += d;
        total += j->total;
        if (stage == 2) ++finished;
        if (stage == 1)
            active += "  " + j->label + " " + std::to_string(j->total > 0 ? d * 100 / j->total : 100) + "%";
    }
    const int width = 24;
    const int filled = total > 0 ? static_cast<int>(done * width / total) : width;
    std::string line = "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(width - filled), '.') +
                       "] " + std::to_string(total > 0 ? done * 100 / total : 100) + "%  " + std::to_string(finished) +
                       "/" + std::to_string(jobs.size()) + active;
    const size_t room = static_cast<size_t>(terminalWidth() - 1);
    if (line.size() > room) line.resize(room);
    std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
    std::fflush(stderr);
}

// ---------------------------------------------------------------- reports

// A name as a report line shows it: as it is when that is plain text, else
// quoted with its control characters escaped.
std::string shown(const std::string& s) {
    const std::string q = settings::quoted(s);
    return q.size() == s.size() + 2 ? s : q;
}

std::string jsonString(const std::string& s) {
    std::string o = "\"";
    for (const char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            o += '\\';
            o += ch;
        } else if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else {
            o += ch;
        }
    }
    return o + "\"";
}

std::string number(double v, const char* fmt = "%.9g") {
    if (!std::isfinite(v)) return "null";
    char b[48];
    std::snprintf(b, sizeof b, fmt, v);
    return b;
}

double dbfs(double v) { return v > 0.0 ? 20.0 * std::log10(v) : -INFINITY; }
double rms(const Result& r) {
    const double n = static_cast<double>(r.frames) * r.channels;
    return n > 0 ? std::sqrt(r.sumSquares / n) : 0.0;
}
double realtime(const Result& r) {
    return r.processSeconds > 0 ? static_cast<double>(r.frames) / r.rate / r.processSeconds : INFINITY;
}

const ParamDesc* voiceParam(const std::vector<ParamDesc>& params) {
    const ParamDesc* p = findParam(params, "voice");
    return p != nullptr && p->stepped() ? p : nullptr;
}

void printJson(const Plan& plan, const Identity& id, const std::vector<std::unique_ptr<Job>>& jobs) {
    const ParamDesc* vp = voiceParam(plan.params);
    std::string o = "{\n  \"plugin\": {\"path\": " + jsonString(plan.pluginPath) + ", \"name\": " + jsonString(id.name) +
                    ", \"vendor\": " + jsonString(id.vendor) + ", \"unique_id\": " + jsonString(fourCC(id.uniqueId)) +
                    ", \"version\": " + std::to_string(id.version) + "},\n  \"outputs\": [";
    for (size_t j = 0; j < jobs.size(); ++j) {
        const Job& job = *jobs[j];
        const Result& r = job.result;
        o += j ? ",\n    {" : "\n    {";
        o += "\"input\": " + jsonString(job.input) + ", \"output\": " + jsonString(job.output);
        o += ", \"format\": " + jsonString(describeFormat(job.format));
        if (vp != nullptr) o += ", \"voice\": " + jsonString(r.display[static_cast<size_t>(vp->index)]);
        o += ",\n     \"settings\": [";
        for (size_t i = 0; i < plan.params.size(); ++i) {
            const ParamDesc& p = plan.params[i];
            o += std::string(i ? ", " : "") + "{\"name\": " + jsonString(p.name) + ", \"id\": " + jsonString(p.id) +
                 ", \"display\": " + jsonString(r.display[i]) + ", \"unit\": " + jsonString(p.unit) + "}";
        }
        o += "],\n     \"sample_rate\": " + std::to_string(r.rate) + ", \"plugin_rate\": " + std::to_string(r.pluginRate) +
             ", \"channels\": " + std::to_string(r.channels) +
             ", \"frames\": " + std::to_string(r.frames) +
             ", \"seconds\": " + number(static_cast<double>(r.frames) / r.rate) + ", \"peak\": " + number(r.peak) +
             ", \"peak_dbfs\": " + number(dbfs(r.peak), "%.2f") + ", \"rms\": " + number(rms(r)) +
             ", \"rms_dbfs\": " + number(dbfs(rms(r)), "%.2f") + ", \"render_seconds\": " + number(r.processSeconds, "%.6f") +
             ", \"realtime_factor\": " + number(realtime(r), "%.1f") + "}";
    }
    o += "\n  ]\n}\n";
    std::fputs(o.c_str(), stdout);
}

void printSummary(const Plan& plan, const std::vector<std::unique_ptr<Job>>& jobs) {
    const ParamDesc* vp = voiceParam(plan.params);
    for (const auto& j : jobs) {
        const Result& r = j->result;
        std::printf("%s: %s%.2f s, peak %s dBFS, RMS %s dBFS, %sx realtime\n", shown(j->output).c_str(),
                    vp != nullptr ? (shown(r.display[static_cast<size_t>(vp->index)]) + ", ").c_str() : "",
                    static_cast<double>(r.frames) / r.rate, number(dbfs(r.peak), "%.1f").c_str(),
                    number(dbfs(rms(r)), "%.1f").c_str(), number(realtime(r), "%.0f").c_str());
    }
}

// The chosen settings belong to Gravemaw; another effect has none.
bool isGravemaw(const Identity& id) { return id.uniqueId == gravemaw::kUniqueId; }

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

void printList(Effect& fx, const Plan& plan) {
    const Identity& id = fx.identity();
    std::printf("%s by %s, version %d, identifier '%s'\n  %s\n  %d input%s, %d output%s, %zu parameters, state chunk: %s\n\n",
                id.name.c_str(), id.vendor.c_str(), id.version, fourCC(id.uniqueId).c_str(), plan.pluginPath.c_str(),
                id.numInputs, id.numInputs == 1 ? "" : "s", id.numOutputs, id.numOutputs == 1 ? "" : "s",
                plan.params.size(), id.chunks ? "yes" : "no");
    const ParamDesc* vp = voiceParam(plan.params);
    struct Row {
        std::string cells[6];
    };
    std::vector<Row> rows{{{"#", "Name", "Identifier", "Unit", "Value", "Range"}}};
    for (const ParamDesc& p : plan.params) {
        std::string range;
        if (&p == vp) {
            range = std::to_string(p.steps.size()) + " voices, below";
        } else if (p.stepped() && p.steps.size() <= 4) {
            for (size_t k = 0; k < p.steps.size(); ++k) range += (k ? ", " : "") + p.steps[k];
        } else if (p.stepped()) {
            range = std::to_string(p.steps.size()) + " steps, " + p.steps.front() + " to " + p.steps.back();
        } else {
            range = p.low + " to " + p.high;
        }
        rows.push_back({{std::to_string(p.index), p.name, p.id, p.unit, fx.display(p.index), range}});
    }
    size_t w[6] = {};
    for (const Row& r : rows)
        for (int c = 0; c < 6; ++c) w[c] = std::max(w[c], r.cells[c].size());
    for (const Row& r : rows) {
        std::string line = " ";
        for (int c = 0; c < 6; ++c) {
            std::string cell = r.cells[c];
            if (c < 5) cell.resize(w[c] + 2, ' ');
            line += cell;
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        std::printf("%s\n", line.c_str());
    }
    if (vp != nullptr) {
        std::printf("\nVoices (--voice NAME, SHORT NAME or INDEX; --all-voices DIR):\n");
        size_t w = 0;
        for (const std::string& s : vp->steps) w = std::max(w, s.size());
        for (size_t k = 0; k < vp->steps.size(); ++k) {
            const std::string note = isGravemaw(id) ? settings::voiceNote(vp->steps[k]) : "";
            std::printf("  %2zu  %-*s%s\n", k, static_cast<int>(note.empty() ? 0 : w + 2), vp->steps[k].c_str(),
                        note.c_str());
        }
    }
    if (isGravemaw(id)) {
        std::printf("\nPresets (--preset NAME or SHORT NAME):\n");
        for (size_t k = 0; k < gravemaw::kNumFactoryPresets; ++k)
            std::printf("  %-20s %s\n", gravemaw::kFactoryPresets[k].slug, gravemaw::kFactoryPresets[k].name);
    }
}

// The catalogue of --list as JSON: the parameters with their current
// displays, the voices and the presets.
void printListJson(Effect& fx, const Plan& plan) {
    const Identity& id = fx.identity();
    std::string o = "{\n  \"plugin\": {\"path\": " + jsonString(plan.pluginPath) + ", \"name\": " + jsonString(id.name) +
                    ", \"vendor\": " + jsonString(id.vendor) + ", \"unique_id\": " + jsonString(fourCC(id.uniqueId)) +
                    ", \"version\": " + std::to_string(id.version) + "},\n  \"parameters\": [";
    for (size_t i = 0; i < plan.params.size(); ++i) {
        const ParamDesc& p = plan.params[i];
        o += std::string(i ? ",\n    " : "\n    ") + "{\"index\": " + std::to_string(p.index) + ", \"name\": " +
             jsonString(p.name) + ", \"id\": " + jsonString(p.id) + ", \"unit\": " + jsonString(p.unit) +
             ", \"display\": " + jsonString(fx.display(p.index)) + ", \"steps\": [";
        for (size_t k = 0; k < p.steps.size(); ++k) o += (k ? ", " : "") + jsonString(p.steps[k]);
        o += "]}";
    }
    o += "\n  ],\n  \"voices\": [";
    if (const ParamDesc* vp = voiceParam(plan.params); vp != nullptr)
        for (size_t k = 0; k < vp->steps.size(); ++k)
            o += std::string(k ? ",\n    " : "\n    ") + "{\"index\": " + std::to_string(k) + ", \"name\": " +
                 jsonString(vp->steps[k]) + ", \"short_name\": " + jsonString(settings::shortName(vp->steps[k])) +
                 ", \"note\": " + jsonString(isGravemaw(fx.identity()) ? settings::voiceNote(vp->steps[k]) : "") + "}";
    o += "\n  ],\n  \"presets\": [";
    if (isGravemaw(id))
        for (size_t k = 0; k < gravemaw::kNumFactoryPresets; ++k)
            o += std::string(k ? ",\n    " : "\n    ") + "{\"name\": " + jsonString(gravemaw::kFactoryPresets[k].name) +
                 ", \"slug\": " + jsonString(gravemaw::kFactoryPresets[k].slug) + "}";
    o += "\n  ]\n}\n";
    std::fputs(o.c_str(), stdout);
}

// ---------------------------------------------------------------- planning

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

std::string base36(size_t v) {
    std::string s;
    do {
        s.insert(s.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
        v /= 36;
    } while (v != 0);
    return s;
}

// A free name for the temporary of `final`, in its folder: a short hidden
// name that says what it is (far inside any folder's name limit, however
// long the final name), or where the final path is so long that this would
// pass the system's limit on a path, one no longer than the final name. So
// the temporary fits wherever the final name does.
std::string tempNameFor(const std::string& final, size_t& counter) {
    const fs::path f(final);
    const size_t length = f.filename().string().size();
    for (;; ++counter) {
        std::string name = ".gravemaw.part-" + std::to_string(getpid()) + "-" + std::to_string(counter);
        if (name.size() > length && final.size() - length + name.size() >= PATH_MAX) name = "." + base36(counter);
        const fs::path t = f.parent_path() / name;
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(t, ec))) {
            ++counter;
            return t.string();
        }
    }
}

// The longest file name the folder takes (NAME_MAX where it cannot tell).
size_t longestName(const fs::path& folder) {
    const long n = pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    return n > 0 ? static_cast<size_t>(n) : NAME_MAX;
}

// A file the command writes, and what messages call it.
struct Written {
    std::string path, what;
    bool inOutputFolder = false;  // in --out-dir or --all-voices, which may be made yet
};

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
            jobs.push_back(std::move(job));
        }
    }
    if (!opt.quiet)
        for (const std::string& n : notes) std::fprintf(stderr, "%s: %s\n", kTool, n.c_str());
}

// The folders to make for `dir`, outermost first; throws Error when a part of it is a file.
std::vector<std::string> foldersToMake(const std::string& dir) {
    std::vector<std::string> made;
    std::error_code ec;
    fs::path p = fs::path(dir).lexically_normal();
    if (p.filename().empty()) p = p.parent_path();  // "out/"
    for (; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
        made.insert(made.begin(), p.string());
        if (p == p.parent_path()) break;
    }
    return made;
}

// Writes `bytes` into the temporary that planning made for them.
void writeTemp(const std::string& temp, const std::string& shownAs, const std::vector<uint8_t>& bytes) {
    const int fd = openTemp(temp, shownAs);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int e = errno;
            ::close(fd);
            throw Error("cannot write " + settings::quoted(shownAs) + ": " + std::strerror(n < 0 ? e : ENOSPC));
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) throw Error("cannot write " + settings::quoted(shownAs) + ": " + std::strerror(errno));
}

int run(const Options& opt) {
    if (opt.inputs.empty() && !opt.list && opt.saveState.empty())
        throw Error("no input; give IN -o OUT (or --list, or --save-state FILE alone; see --help)");
    if (!opt.inputs.empty() && opt.output.empty() && opt.outDir.empty() && opt.allVoicesDir.empty() && !opt.list)
        throw Error("where to? give -o OUT, --out-dir DIR or --all-voices DIR");
    if (!opt.allVoicesDir.empty() && (!opt.output.empty() || !opt.outDir.empty()))
        throw Error("--all-voices DIR names the outputs itself; leave out -o and --out-dir");
    if (!opt.output.empty() && !opt.outDir.empty()) throw Error("give -o or --out-dir, not both");
    if (!opt.allVoicesDir.empty() && !opt.voice.empty()) throw Error("--voice and --all-voices exclude each other");
    if (!opt.preset.empty() && !opt.state.empty())
        throw Error("--preset and --state exclude each other; --set applies on top of either");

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

    // The temporaries, each in its file's folder; an interruption from here
    // on removes them and the folders made for them.
    static Cleanup cleanup;  // lives to the end, for the signal handler
    if (!dir.empty()) cleanup.folders = foldersToMake(dir);
    size_t counter = 0;
    for (const Written& w : written) cleanup.temps.push_back(tempNameFor(w.path, counter));
    for (size_t j = 0; j < jobs.size(); ++j) jobs[j]->temp = cleanup.temps[j];
    gCleanup.store(&cleanup);
    try {
        // Made with the signals held, so that an interruption finds each
        // one either not there yet or there to remove; nothing makes them
        // again afterwards (the renders open their temporaries, never create them).
        maskSignals(SIG_BLOCK);
        for (const std::string& f : cleanup.folders)
            if (mkdir(f.c_str(), 0777) != 0) throw Error("cannot make the folder " + settings::quoted(f) + ": " + std::strerror(errno));
        for (size_t k = 0; k < written.size(); ++k) {
            const int fd = ::open(cleanup.temps[k].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
            if (fd < 0) throw Error("cannot write " + settings::quoted(written[k].path) + ": " + std::strerror(errno));
            ::close(fd);
        }
        maskSignals(SIG_UNBLOCK);
        if (!state.empty()) writeTemp(cleanup.temps.back(), opt.saveState, state);

        const bool bar = !opt.quiet && isatty(STDERR_FILENO);
        std::atomic<size_t> next{0};
        std::mutex failMutex;
        std::string failure;
        auto worker = [&] {
            for (size_t j; (j = next.fetch_add(1)) < jobs.size();) {
                Job& job = *jobs[j];
                job.stage = 1;
                try {
                    renderJob(lib, plan, opt, job);
                } catch (const Cancelled&) {
                } catch (const std::exception& e) {
                    std::lock_guard<std::mutex> lock(failMutex);
                    if (failure.empty()) failure = e.what();
                    gStop = true;
                }
                job.reader.reset();
                job.stage = 2;
                if (gStop) return;
            }
        };
        const size_t workers = std::min<size_t>(static_cast<size_t>(opt.jobs), jobs.size());
        std::atomic<size_t> running{workers};
        std::vector<std::thread> pool;
        for (size_t w = 0; w < workers; ++w)
            pool.emplace_back([&] {
                worker();
                --running;
            });
        while (running.load() > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(bar ? 100 : 20));
            if (bar) drawProgress(jobs);
        }
        for (std::thread& t : pool) t.join();
        if (bar) std::fprintf(stderr, "\r\x1b[K");
        if (!failure.empty()) throw Error(failure);

        // All complete: every file to its final name at once. No signal
        // is taken from here on, so none stops this half-way; one that
        // comes now ends the program with the command done.
        maskSignals(SIG_BLOCK);
        for (size_t k = 0; k < written.size(); ++k)
            if (std::rename(cleanup.temps[k].c_str(), written[k].path.c_str()) != 0)
                throw Error("cannot move the finished file to " + settings::quoted(written[k].path) + ": " + std::strerror(errno));
    } catch (...) {
        discard(cleanup);
        throw;
    }

    if (opt.list) {
        if (opt.json)
            printListJson(probe, plan);
        else
            printList(probe, plan);
        return 0;
    }
    if (opt.json) {
        printJson(plan, id, jobs);
    } else if (!opt.quiet) {
        printSummary(plan, jobs);
    }
    return 0;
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
    const unsigned cores = std::thread::hardware_concurrency();
    opt.jobs = cores > 0 ? static_cast<int>(cores) : 1;

    CLI::App app{"Renders sound files through Gravemaw (or another VST 2.x effect library), as a plug-in host would.",
                 kTool};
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
    app.add_flag("--list", opt.list, "Print the parameters (after the settings), the voices with what each is like and the presets, then stop (with --json: as JSON)");
    app.add_flag("-q,--quiet", opt.quiet, "Print nothing but errors");
    app.add_flag("--json", opt.json, "Print a summary in JSON: per output peak, RMS, length and realtime factor");
    // The default is the machine's number of cores: the help, and the manual
    // page made from it, name that rather than one machine's count.
    app.get_option("--jobs")->default_str("cores");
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
        "  gravemaw-render --list");

    if (const std::optional<int> done = settings::parseCommandLine(app, argc, argv, kTool, GRAVEMAW_RENDER_VERSION))
        return *done;

    try {
        return run(opt);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", kTool, e.what());
        return 1;
    }
}
