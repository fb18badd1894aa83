// gravemaw-render: renders sound files through a VST 2.x effect library,
// driving it through the project's own host the way a plug-in host would.
#include <sys/ioctl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "effect/factory_presets.h"
#include "testhost/test_host.h"
#include "tools/render/audio_file.h"
#include "tools/render/effect.h"
#include "tools/render/error.h"
#include "tools/render/fxp.h"
#include "tools/render/resampler.h"

namespace fs = std::filesystem;

namespace render {
namespace {

constexpr const char* kTool = "gravemaw-render";

std::atomic<bool> gStop{false};  // a signal, or a failed job: every render stops
std::atomic<bool> gSignalled{false};
static_assert(std::atomic<bool>::is_always_lock_free);
extern "C" void onSignal(int) {
    gSignalled.store(true);
    gStop.store(true);
}

struct Options {
    std::vector<std::string> inputs;
    std::string output, outDir, allVoicesDir, plugin, voice, preset, state, saveState, format;
    std::vector<std::string> sets;
    int block = 512;
    int bitrate = 0;  // kbps; 0: the container's default
    double tail = 2.0;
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
// to this program (dist/, an install prefix, the build tree), then the
// folders hosts scan.
std::string findPlugin(const std::string& given) {
    if (!given.empty()) {
        if (!fs::exists(given)) throw Error("no such plug-in library: " + given);
        return given;
    }
    if (const char* env = std::getenv("GRAVEMAW_PLUGIN"); env != nullptr && *env != '\0') return env;
    const std::string file = std::string("gravemaw-") + GRAVEMAW_ARCH_NAME + ".so";
    const fs::path dir = selfDir();
    std::vector<fs::path> places{dir / file, dir / ".." / "lib" / "vst" / file, dir / ".." / ".." / "vst2" / file};
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') places.push_back(fs::path(home) / ".vst" / file);
    places.push_back(fs::path("/usr/local/lib/vst") / file);
    places.push_back(fs::path("/usr/lib/vst") / file);
    places.push_back(testhost::defaultPluginPath());
    for (const fs::path& p : places) {
        std::error_code ec;
        if (fs::is_regular_file(p, ec)) return fs::weakly_canonical(p, ec).string();
    }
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
    OutputFormat format;
    std::optional<Setting> voice;  // one step of the voice list (--all-voices)
    int64_t total = 0;             // output frames
    std::atomic<int64_t> done{0};
    std::atomic<int> stage{0};  // 0 waiting, 1 rendering, 2 finished
    Result result;
};

struct Plan {
    std::string pluginPath;
    std::vector<ParamDesc> params;
    std::vector<uint8_t> chunk;     // --state, loaded first
    std::vector<Setting> settings;  // then --set and --voice, in order
};

// Removes the file unless the render got to the end.
struct PartialFile {
    std::string path;
    bool kept = false;
    ~PartialFile() {
        if (!kept) std::remove(path.c_str());
    }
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
        if (got < kChunk) inputOver_ = true;
        resampler_->push(chunk_.data(), static_cast<size_t>(got), fifo_);
    }

    SoundIn& in_;
    const int channels_;
    std::unique_ptr<Resampler> resampler_;
    std::vector<float> fifo_, chunk_;
    size_t head_ = 0;
    bool inputOver_ = false, finished_ = false;
};

// The plug-in's output on its way into the file: written as it is, or
// resampled back to the file's rate; exactly `total` frames in the end.
class Drain {
public:
    Drain(SoundOut& out, int channels, int pluginRate, int fileRate, int64_t total, Result& r)
        : out_(out), channels_(static_cast<size_t>(channels)), total_(total), r_(r) {
        if (pluginRate != fileRate) resampler_ = std::make_unique<Resampler>(pluginRate, fileRate, channels);
    }
    int64_t written() const { return written_; }
    void put(const float* interleaved, int32_t frames) {
        if (!resampler_) return write(interleaved, frames);
        buf_.clear();
        resampler_->push(interleaved, static_cast<size_t>(frames), buf_);
        write(buf_.data(), static_cast<int64_t>(buf_.size() / channels_));
    }
    // After the last block: what the resampler still holds, then silence up to the length.
    void finish() {
        if (resampler_) {
            buf_.clear();
            resampler_->finish(buf_);
            write(buf_.data(), static_cast<int64_t>(buf_.size() / channels_));
        }
        buf_.assign(4096 * channels_, 0.0f);
        while (written_ < total_) write(buf_.data(), std::min<int64_t>(4096, total_ - written_));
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

    SoundOut& out_;
    const size_t channels_;
    const int64_t total_;
    Result& r_;
    std::unique_ptr<Resampler> resampler_;
    std::vector<float> buf_;
    int64_t written_ = 0;
};

void renderJob(const testhost::Library& lib, const Plan& plan, const Options& opt, Job& job) {
    SoundIn in(job.input);
    const SF_INFO info = in.info();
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

    // A plug-in that reports a latency is rendered that much longer and its
    // first frames dropped, so the output lines up with the input. Through a
    // resampler the plug-in renders the file's length at its own rate.
    const int64_t delay = id.initialDelay;
    const int64_t atPluginRate =
        rate == info.samplerate ? job.total
                                : static_cast<int64_t>(std::ceil(static_cast<double>(job.total) * rate / info.samplerate));
    const int64_t toProcess = atPluginRate + delay;
    Result& r = job.result;
    r.channels = outCh;
    r.rate = info.samplerate;
    r.pluginRate = rate;

    PartialFile partial{job.temp};
    SoundOut out(job.temp, job.format, info.samplerate, outCh);
    Feed feed(in, rate);
    Drain drain(out, outCh, rate, info.samplerate, job.total, r);
    for (int64_t pos = 0; pos < toProcess;) {
        if (gStop.load(std::memory_order_relaxed)) throw Cancelled();
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(block), toProcess - pos));
        feed.take(fileBuf.data(), n);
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
        for (int32_t i = skip; i < n; ++i)
            for (int c = 0; c < outCh; ++c) outBuf[k++] = outs[static_cast<size_t>(c)][static_cast<size_t>(i)];
        drain.put(outBuf.data(), n - skip);
        pos += n;
        job.done.store(drain.written(), std::memory_order_relaxed);
    }
    drain.finish();
    out.close();
    std::error_code ec;
    fs::rename(job.temp, job.output, ec);
    if (ec) throw Error("cannot move the render to " + job.output + ": " + ec.message());
    partial.kept = true;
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
        const int64_t d = j->done.load(std::memory_order_relaxed);
        done += d;
        total += j->total;
        const int stage = j->stage.load();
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
        std::printf("%s: %s%.2f s, peak %s dBFS, RMS %s dBFS, %sx realtime\n", j->output.c_str(),
                    vp != nullptr ? (r.display[static_cast<size_t>(vp->index)] + ", ").c_str() : "",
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
        throw Error("--preset names Gravemaw's chosen settings; " + id.name + " ('" + fourCC(id.uniqueId) + "') has none");
    const gravemaw::FactoryPreset* preset = gravemaw::findFactoryPreset(trim(name).c_str());
    if (preset == nullptr) {
        std::string valid;
        for (size_t k = 0; k < gravemaw::kNumFactoryPresets; ++k)
            valid += std::string(k ? ", " : "") + "'" + gravemaw::kFactoryPresets[k].name + "' (" + gravemaw::kFactoryPresets[k].slug + ")";
        throw Error("no preset '" + trim(name) + "'; valid: " + valid);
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
        std::printf("\nVoices (--voice NAME or INDEX, --all-voices DIR):\n");
        for (size_t k = 0; k < vp->steps.size(); ++k) std::printf("  %2zu  %s\n", k, vp->steps[k].c_str());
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
    o += "\n  ],\n  \"presets\": [";
    if (isGravemaw(id))
        for (size_t k = 0; k < gravemaw::kNumFactoryPresets; ++k)
            o += std::string(k ? ",\n    " : "\n    ") + "{\"name\": " + jsonString(gravemaw::kFactoryPresets[k].name) +
                 ", \"slug\": " + jsonString(gravemaw::kFactoryPresets[k].slug) + "}";
    o += "\n  ]\n}\n";
    std::fputs(o.c_str(), stdout);
}

// ---------------------------------------------------------------- planning

std::vector<uint8_t> readBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw Error("cannot read " + path);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Writes next to the destination and renames, so a failure leaves no half file.
void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    PartialFile partial{path + ".part-" + std::to_string(getpid())};
    {
        std::ofstream f(partial.path, std::ios::binary | std::ios::trunc);
        if (!f) throw Error("cannot write " + path);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!f.flush()) throw Error("cannot write " + path);
    }
    std::error_code ec;
    fs::rename(partial.path, path, ec);
    if (ec) throw Error("cannot write " + path + ": " + ec.message());
    partial.kept = true;
}

std::string slug(const std::string& name) {
    std::string s;
    for (const char ch : name) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (std::isalnum(c)) {
            s += static_cast<char>(std::tolower(c));
        } else if (!s.empty() && s.back() != '-') {
            s += '-';
        }
    }
    while (!s.empty() && s.back() == '-') s.pop_back();
    return s.empty() ? "voice" : s;
}

bool sameFile(const std::string& a, const std::string& b) {
    std::error_code ec;
    return fs::exists(a, ec) && fs::exists(b, ec) && fs::equivalent(a, b, ec);
}

void planOutputs(const Options& opt, const Plan& plan, const Identity& id, Effect& probe,
                 std::vector<std::unique_ptr<Job>>& jobs) {
    const FormatRequest request = opt.format.empty() ? FormatRequest{} : parseFormat(opt.format);
    std::error_code ec;
    std::string dir = !opt.allVoicesDir.empty() ? opt.allVoicesDir : opt.outDir;
    if (dir.empty() && !opt.output.empty() && fs::is_directory(opt.output, ec)) dir = opt.output;
    if (dir.empty() && opt.inputs.size() > 1) throw Error("several inputs need --out-dir DIR or --all-voices DIR, not -o");

    std::vector<std::optional<Setting>> voices{std::nullopt};
    if (!opt.allVoicesDir.empty()) {
        const ParamDesc* vp = voiceParam(plan.params);
        if (vp == nullptr) throw Error(id.name + " has no Voice parameter to go through");
        voices.clear();
        for (size_t k = 0; k < vp->steps.size(); ++k) voices.emplace_back(probe.resolveStep(*vp, k));
    }
    const int outCh = std::min(id.numOutputs, 2);
    const int64_t pid = getpid();
    std::vector<std::string> notes;  // said once every check has passed
    for (const std::string& input : opt.inputs) {
        SoundIn in(input);  // every input is checked before anything renders
        const SF_INFO& info = in.info();
        // The container: the output's name says it, and --format, where
        // given, must say the same; into a folder, --format or the input's.
        const Container* container = request.container;
        if (dir.empty()) {
            const Container& named = containerOfName(opt.output);
            if (container != nullptr && container != &named)
                throw Error(opt.output + " is named as " + named.shown + " but --format asks for " + container->shown +
                            "; name it ." + container->exts[0] + " or leave out --format");
            container = &named;
        } else if (container == nullptr) {
            container = containerOf(info.format);
            if (container == nullptr)
                throw Error(input + " is " + describeFormat(info.format) +
                            ", which the renderer does not write; give --format wav, flac, aiff, ogg, opus or mp3");
        }
        const OutputFormat format =
            chooseFormat(*container, request.sub, info.format, outCh, info.samplerate, opt.bitrate, input);
        const int rate = pluginRateFor(info.samplerate);
        if (rate != info.samplerate)
            notes.push_back(input + " is at " + std::to_string(info.samplerate) + " Hz, outside the plug-in's " +
                            std::to_string(kLowestPluginRate) + " to " + std::to_string(kHighestPluginRate) +
                            " Hz: rendering at " + std::to_string(rate) + " Hz, resampled there and back with libsoxr");
        for (size_t v = 0; v < voices.size(); ++v) {
            auto job = std::make_unique<Job>();
            job->input = input;
            job->voice = voices[v];
            job->format = format;
            job->output = opt.output;
            if (!dir.empty()) {
                const fs::path in(input);
                std::string name = in.stem().string();
                if (voices[v]) {
                    char nn[32];
                    std::snprintf(nn, sizeof nn, "-%02zu-", v);
                    name += nn + slug(voices[v]->display);
                }
                // The input's own spelling where it names the output's container.
                name += hasExtension(*container, in.extension().string()) ? in.extension().string()
                                                                          : std::string(".") + container->exts[0];
                job->output = (fs::path(dir) / name).string();
            }
            const fs::path out(job->output);
            job->temp = (out.parent_path() / ("." + out.filename().string() + ".part-" + std::to_string(pid) + "-" +
                                              std::to_string(jobs.size())))
                            .string();
            job->label = voices[v] ? voices[v]->display : out.stem().string();
            job->total = info.frames + static_cast<int64_t>(std::llround(opt.tail * info.samplerate));
            jobs.push_back(std::move(job));
        }
    }

    std::set<std::string> seen;
    for (const auto& j : jobs) {
        const std::string key = fs::weakly_canonical(j->output, ec).string();
        if (!seen.insert(key).second) throw Error("two renders would write " + j->output + "; give the inputs different names");
        for (const std::string& input : opt.inputs)
            if (sameFile(j->output, input) || key == fs::weakly_canonical(input, ec).string())
                throw Error("the output " + j->output + " is an input; give another name");
        if (!opt.state.empty() && sameFile(j->output, opt.state)) throw Error("the output " + j->output + " is the preset");
    }
    if (!dir.empty()) {
        fs::create_directories(dir, ec);
        if (!fs::is_directory(dir)) throw Error("cannot make the folder " + dir + (ec ? ": " + ec.message() : ""));
    } else {
        const fs::path parent = fs::path(opt.output).parent_path();
        if (!parent.empty() && !fs::is_directory(parent, ec)) throw Error("no such folder: " + parent.string());
    }
    if (!opt.quiet)
        for (const std::string& n : notes) std::fprintf(stderr, "%s: %s\n", kTool, n.c_str());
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
    const testhost::Library lib(plan.pluginPath);
    if (!lib.ok()) {
        if (lib.error().rfind("no VSTPluginMain", 0) == 0)
            throw Error(plan.pluginPath + " is not a VST 2.x plug-in (it exports no VSTPluginMain)");
        throw Error("cannot load " + lib.error());
    }
    Effect probe(lib, plan.pluginPath);
    const Identity id = probe.identity();
    plan.params = probe.describe();

    if (!opt.state.empty()) {
        Preset p;
        try {
            p = decodeFxp(readBytes(opt.state));
        } catch (const Error& e) {
            throw Error(opt.state + ": " + e.what());
        }
        if (p.pluginId != id.uniqueId)
            throw Error(opt.state + " is a preset for the plug-in '" + fourCC(p.pluginId) + "', not for " + id.name + " ('" +
                        fourCC(id.uniqueId) + "')");
        probe.loadChunk(p.chunk);
        plan.chunk = p.chunk;
    }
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
        if (vp == nullptr) throw Error(id.name + " has no Voice parameter");
        requests.emplace_back(vp->id, opt.voice);
    }
    for (const auto& [key, value] : requests) {
        const ParamDesc* p = findParam(plan.params, key);
        if (p == nullptr) throw Error("unknown parameter '" + trim(key) + "'; " + id.name + " has " + paramNames(plan.params));
        if (!opt.allVoicesDir.empty() && p == voiceParam(plan.params))
            throw Error("--all-voices goes through every voice; leave out " + trim(key) + "=");
        std::string warning;
        plan.settings.push_back(probe.resolve(*p, value, &warning));
        if (!warning.empty() && !opt.quiet) std::fprintf(stderr, "%s: warning: %s\n", kTool, warning.c_str());
    }

    if (!opt.saveState.empty()) {
        Preset p;
        p.pluginId = id.uniqueId;
        p.pluginVersion = id.version;
        p.numPrograms = id.numPrograms;
        p.name = fs::path(opt.saveState).stem().string();
        p.chunk = probe.chunk();
        if (!id.chunks || p.chunk.empty()) throw Error(id.name + " keeps no state chunk to save");
        writeBytes(opt.saveState, encodeFxp(p));
    }
    if (opt.list) {
        if (opt.json)
            printListJson(probe, plan);
        else
            printList(probe, plan);
        return 0;
    }
    if (opt.inputs.empty()) return 0;

    std::vector<std::unique_ptr<Job>> jobs;
    planOutputs(opt, plan, id, probe, jobs);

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
    if (gSignalled) throw Cancelled();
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
    Options opt;
    const unsigned cores = std::thread::hardware_concurrency();
    opt.jobs = cores > 0 ? static_cast<int>(cores) : 1;

    CLI::App app{"Renders sound files through Gravemaw (or another VST 2.x effect library), as a plug-in host would.",
                 kTool};
    app.get_formatter()->column_width(34);
    app.add_option("inputs", opt.inputs, "Input sound files (WAV, FLAC, AIFF, Ogg, Opus, MP3; mono or stereo)")->type_name("IN");
    app.add_option("-o,--output", opt.output, "Output file; its extension says the container (.wav .flac .aiff .ogg .opus .mp3)")->type_name("OUT");
    app.add_option("--out-dir", opt.outDir, "Folder for the outputs of several inputs, named as the inputs")->type_name("DIR");
    app.add_option("--all-voices", opt.allVoicesDir, "Render every voice into this folder (IN-NN-voice.ext)")->type_name("DIR");
    app.add_option("--voice", opt.voice, "Voice by name (any case) or index")->type_name("NAME|INDEX");
    app.add_option("--set", opt.sets, "Parameter by name, identifier or index; value as the plug-in shows it (repeatable)")
        ->allow_extra_args(false)
        ->type_name("NAME=VALUE");
    app.add_option("--preset", opt.preset, "Start from one of Gravemaw's chosen settings, by name or short name (see --list); --set and --voice apply on top")->type_name("NAME");
    app.add_option("--state", opt.state, "Load a .fxp preset before the settings")->type_name("FILE");
    app.add_option("--save-state", opt.saveState, "Save the state after the settings as a .fxp preset")->type_name("FILE");
    app.add_option("--plugin", opt.plugin, "Effect library (default: the Gravemaw library for this machine)")->type_name("PATH");
    // NaN passes every range (it compares false), so each number is first checked to be one.
    const CLI::Validator finite(
        [](std::string& s) {
            char* end = nullptr;
            const double v = std::strtod(s.c_str(), &end);
            return end != s.c_str() && !std::isfinite(v) ? "Value " + s + " is not a finite number" : std::string();
        },
        "", "FINITE");
    app.add_option("--format", opt.format, "Container and encoding: wav|flac|aiff|ogg[:16|:24|:float], opus or mp3 (-o's extension must agree)")->type_name("FMT");
    app.add_option("--bitrate", opt.bitrate, "Bit rate of an MP3 (constant; 192 by default) or Opus output (64 per channel by default)")->check(finite)->type_name("KBPS");
    app.add_option("--block", opt.block, "Frames per process call")->capture_default_str()->check(finite)->check(CLI::Range(1, 1 << 16).description(""))->type_name("N");
    app.add_option("--tail", opt.tail, "Seconds rendered after the input ends")->capture_default_str()->check(finite)->check(CLI::Range(0.0, 3600.0).description(""))->type_name("SECONDS");
    app.add_option("-j,--jobs", opt.jobs, "Renders at once, one plug-in instance each")->capture_default_str()->check(finite)->check(CLI::Range(1, 1024).description(""))->type_name("N");
    app.add_flag("--list", opt.list, "Print the parameters (after the settings), the voices and the presets, then stop (with --json: as JSON)");
    app.add_flag("-q,--quiet", opt.quiet, "Print nothing but errors");
    app.add_flag("--json", opt.json, "Print a summary in JSON: per output peak, RMS, length and realtime factor");
    bool version = false;
    app.add_flag("--version", version, "Print the version and stop");
    // The default is the machine's number of cores: the help, and the manual
    // page made from it, name that rather than one machine's count.
    app.get_option("--jobs")->default_str("cores");
    app.footer(
        "Examples:\n"
        "  gravemaw-render voice.wav -o ferryman.wav --voice Ferryman --set possession=70 --set rasp=Off\n"
        "  gravemaw-render voice.flac --all-voices gallery/ --json\n"
        "  gravemaw-render voice.wav -o legion.flac --preset legion-horde --set crypt=50\n"
        "  gravemaw-render --voice \"Hell Priest\" --set crypt=80 --save-state priest.fxp\n"
        "  gravemaw-render take*.wav --out-dir processed/ --state priest.fxp\n"
        "  gravemaw-render --list");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "%s: %s (see --help)\n", kTool, e.what());
        return 2;
    }
    if (version) {
        std::printf("%s %s\n", kTool, GRAVEMAW_RENDER_VERSION);
        return 0;
    }

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGHUP, onSignal);
    try {
        return run(opt);
    } catch (const Cancelled&) {
        std::fprintf(stderr, "%s: interrupted; unfinished outputs removed\n", kTool);
        return 130;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", kTool, e.what());
        return 1;
    }
}
