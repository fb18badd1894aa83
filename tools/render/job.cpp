#include "tools/render/job.h"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>

#include "effect/ring_out.h"
#include "tools/render/error.h"
#include "tools/render/loudness.h"
#include "tools/render/resampler.h"
#include "tools/settings/command_line.h"
#include "tools/settings/voice_match.h"

namespace render {

std::atomic<bool> gStop{false};

namespace {

// The default tail: on after the input until the output has stayed below
// -90 dBFS for 100 ms (the echoes have died away under anything a 16-bit
// file holds), at most a minute (the longest Crypt dies away well before).
using gravemaw::kQuietLevel;
using gravemaw::kQuietSeconds;
using gravemaw::kLongestTail;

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
    // `out` null: the frames are only measured. `gain` scales them after the effect.
    Drain(SoundOut* out, int channels, int pluginRate, int fileRate, float gain, Meter* meter, Result& r)
        : out_(out), channels_(static_cast<size_t>(channels)), gain_(gain), meter_(meter), r_(r) {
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
        // Unity is not multiplied: without a gain the samples stay the effect's own bits.
        if (gain_ != 1.0f) {
            scaled_.assign(v, v + static_cast<size_t>(frames) * channels_);
            for (float& x : scaled_) x *= gain_;
            v = scaled_.data();
        }
        if (meter_ != nullptr) meter_->add(v, frames);
        for (size_t k = 0; k < static_cast<size_t>(frames) * channels_; ++k) {
            r_.peak = std::max(r_.peak, static_cast<double>(std::fabs(v[k])));
            r_.sumSquares += static_cast<double>(v[k]) * v[k];
        }
        if (out_ != nullptr) out_->write(v, frames);
        written_ += frames;
        r_.frames = written_;
    }

    static constexpr int64_t kOpen = INT64_MAX;
    SoundOut* out_;
    const size_t channels_;
    const float gain_;
    Meter* meter_;
    int64_t total_ = kOpen;
    Result& r_;
    std::unique_ptr<Resampler> resampler_;
    std::vector<float> buf_, scaled_;
    int64_t written_ = 0;
};

}  // namespace

int openTemp(const std::string& temp, const std::string& shownAs) {
    const int fd = ::open(temp.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw Error("cannot write " + settings::quoted(shownAs) + ": " + std::strerror(errno));
    return fd;
}

namespace {

// The file's frames as the plug-in's inputs: stereo as it is, mono to both
// inputs as a host feeds a mono track, both mixed into a plug-in's one.
void toInputs(const std::vector<float>& fileBuf, int fileCh, int32_t n, int numInputs, std::vector<std::vector<float>>& ins) {
    for (int32_t i = 0; i < n; ++i) {
        const float l = fileBuf[static_cast<size_t>(i * fileCh)];
        const float rr = fileCh > 1 ? fileBuf[static_cast<size_t>(i * fileCh + 1)] : l;
        if (numInputs == 1) {
            ins[0][static_cast<size_t>(i)] = fileCh > 1 ? 0.5f * (l + rr) : l;
        } else {
            ins[0][static_cast<size_t>(i)] = l;
            ins[1][static_cast<size_t>(i)] = rr;
            for (size_t c = 2; c < ins.size(); ++c) ins[c][static_cast<size_t>(i)] = 0.0f;
        }
    }
}

// The level-matching gain of the voice the instance renders (dB), 0 where
// none is asked or the effect is not Gravemaw.
double matchGainDb(const Options& opt, const Plan& plan, const Identity& id, const std::vector<std::string>& display) {
    const ParamDesc* vp = voiceParam(plan.params);
    if (!opt.matchVoices || vp == nullptr || !isGravemaw(id)) return 0.0;
    for (size_t k = 0; k < vp->steps.size(); ++k)
        if (vp->steps[k] == display[static_cast<size_t>(vp->index)]) return settings::voiceMatchDb(static_cast<int>(k));
    return 0.0;
}

// One pass over the input: written into the job's temporary (`write`), or
// only measured; scaled by `gainDb` (and the voice's match) after the effect.
void renderPass(const host::Library& lib, const Plan& plan, const Options& opt, Job& job, bool write, double gainDb) {
    std::unique_ptr<SoundIn> in = job.reader ? std::move(job.reader) : std::make_unique<SoundIn>(job.file);
    const SF_INFO info = in->info();
    Effect fx(lib, plan.pluginPath);
    if (!plan.chunk.empty()) fx.loadChunk(plan.chunk);
    for (const Setting& s : plan.settings) fx.apply(s);
    if (job.voice) fx.apply(*job.voice);
    job.result.display.clear();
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
    r.frames = 0;
    r.peak = r.sumSquares = 0.0;
    r.matchDb = matchGainDb(opt, plan, id, r.display);
    const double totalDb = r.matchDb + gainDb;
    const float gain = totalDb == 0.0 ? 1.0f : static_cast<float>(std::pow(10.0, totalDb / 20.0));
    std::optional<Meter> meter;
    // The measuring pass always; the written one for --json's figures.
    if (opt.json || (opt.normalise() && !write)) meter.emplace(outCh, info.samplerate);
    const int64_t base = write && job.passes == 2 ? job.total / 2 : 0;  // the measuring pass came first

    std::optional<SoundOut> out;
    if (write) out.emplace(openTemp(job.temp, job.output), job.output, job.format, info.samplerate, outCh);
    Feed feed(*in, rate);
    Drain drain(out ? &*out : nullptr, outCh, rate, info.samplerate, gain, meter ? &*meter : nullptr, r);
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
        toInputs(fileBuf, fileCh, n, id.numInputs, ins);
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
        job.done.store(base + drain.written(), std::memory_order_relaxed);
        if (untilQuiet && pos >= inputEnd && quietSince >= 0 && pos - quietSince >= quietFrames) break;
    }
    drain.finish();
    if (out) out->close();
    if (meter) r.loudness = meter->result();
}

}  // namespace

void hashInput(Job& job) {
    const int fd = ::open(job.input.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }
    sha256_ctx ctx;
    sha256_init(&ctx);
    std::vector<uint8_t> buf(1 << 16);
    int64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return;
        }
        if (n == 0) break;
        sha256_update(&ctx, static_cast<size_t>(n), buf.data());
        total += n;
    }
    ::close(fd);
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    static const char hex[] = "0123456789abcdef";
    job.inputSha256.clear();
    for (uint8_t b : digest) job.inputSha256 += {hex[b >> 4], hex[b & 15]};
    job.inputBytes = total;
}

void renderJob(const host::Library& lib, const Plan& plan, const Options& opt, Job& job) {
    if (!opt.normalise()) return renderPass(lib, plan, opt, job, true, 0.0);
    // Two passes of the same render: measure it, then write it scaled. The
    // effect gives the same samples each time, so the second pass is the
    // first one's sound at the gain its measure asks for.
    renderPass(lib, plan, opt, job, false, 0.0);
    job.result.measured = job.result.loudness;
    job.result.gainDb = normalisingGain(job.result.measured, opt.loudness, opt.truePeak, &job.result.capped);
    renderPass(lib, plan, opt, job, true, job.result.gainDb);
    if (!opt.json) {  // unmeasured: the first pass's figures at the gain
        const Loudness& m = job.result.measured;
        job.result.loudness = {m.integrated + job.result.gainDb, m.range, m.truePeak + job.result.gainDb};
    }
}

}  // namespace render
