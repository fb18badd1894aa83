#include "tools/render/resampler.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "tools/render/error.h"

namespace render {

int pluginRateFor(int fileRate) {
    if (fileRate >= kLowestPluginRate && fileRate <= kHighestPluginRate) return fileRate;
    if (fileRate < kLowestPluginRate) {
        const int atLeast = (kLowestPluginRate + fileRate - 1) / fileRate;
        const int k = std::max(atLeast, static_cast<int>(std::lround(44100.0 / fileRate)));
        return k * fileRate;
    }
    const int k = (fileRate + kHighestPluginRate - 1) / kHighestPluginRate;
    return fileRate % k == 0 ? fileRate / k : kHighestPluginRate;
}

Resampler::Resampler(double fromRate, double toRate, int channels) : channels_(channels), ratio_(toRate / fromRate) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    // Very high quality (28-bit precision, linear phase): more than float
    // samples hold, so the conversion adds nothing audible to the render.
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    // One thread: parallel renders (-j) are the renderer's own.
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    soxr_ = soxr_create(fromRate, toRate, static_cast<unsigned>(channels), &error, &io, &quality, &runtime);
    if (error != nullptr || soxr_ == nullptr)
        throw Error("cannot resample from " + std::to_string(fromRate) + " to " + std::to_string(toRate) +
                    " Hz: " + (error != nullptr ? error : "libsoxr failed"));
}

Resampler::~Resampler() {
    if (soxr_ != nullptr) soxr_delete(soxr_);
}

void Resampler::run(const float* in, size_t frames, std::vector<float>& out) {
    const size_t ch = static_cast<size_t>(channels_);
    // Room for this input's share and a little; the loop takes what does not fit.
    const size_t room = static_cast<size_t>(std::ceil(static_cast<double>(frames) * ratio_)) + 64;
    for (;;) {
        const size_t at = out.size();
        out.resize(at + room * ch);
        size_t used = 0, made = 0;
        const soxr_error_t error = soxr_process(soxr_, in, frames, in != nullptr ? &used : nullptr,
                                                out.data() + at, room, &made);
        out.resize(at + made * ch);
        if (error != nullptr) throw Error(std::string("resampling failed: ") + error);
        if (in != nullptr) {
            in += used * ch;
            frames -= used;
            if (frames == 0 && made < room) return;
        } else if (made == 0) {
            return;  // drained
        }
    }
}

void Resampler::push(const float* interleaved, size_t frames, std::vector<float>& out) {
    if (frames > 0) run(interleaved, frames, out);
}

void Resampler::finish(std::vector<float>& out) { run(nullptr, 0, out); }

}  // namespace render
