#include "tools/render/loudness.h"

#include <ebur128.h>

#include <cmath>

#include "tools/render/error.h"

namespace render {

struct Meter::State {
    ebur128_state* st;
};

Meter::Meter(int channels, int rate) : channels_(channels) {
    ebur128_state* st = ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(rate),
                                     EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK);
    if (st == nullptr) throw Error("cannot measure the loudness of " + std::to_string(channels) + " channels at " + std::to_string(rate) + " Hz");
    st_ = new State{st};
}

Meter::~Meter() {
    ebur128_destroy(&st_->st);
    delete st_;
}

void Meter::add(const float* interleaved, int64_t frames) {
    if (frames > 0 && ebur128_add_frames_float(st_->st, interleaved, static_cast<size_t>(frames)) != EBUR128_SUCCESS)
        throw Error("the loudness meter ran out of memory");
}

Loudness Meter::result() const {
    Loudness l;
    double v = 0.0;
    if (ebur128_loudness_global(st_->st, &v) == EBUR128_SUCCESS && std::isfinite(v)) l.integrated = v;
    if (ebur128_loudness_range(st_->st, &v) == EBUR128_SUCCESS && std::isfinite(v)) l.range = v;
    double peak = 0.0;
    for (int c = 0; c < channels_; ++c)
        if (ebur128_true_peak(st_->st, static_cast<unsigned>(c), &v) == EBUR128_SUCCESS && v > peak) peak = v;
    l.truePeak = peak > 0.0 ? 20.0 * std::log10(peak) : -INFINITY;
    return l;
}

double normalisingGain(const Loudness& measured, double target, double ceiling, bool* capped) {
    *capped = false;
    if (!std::isfinite(measured.integrated)) return 0.0;
    double gain = target - measured.integrated;
    if (std::isfinite(measured.truePeak) && measured.truePeak + gain > ceiling) {
        gain = ceiling - measured.truePeak;
        *capped = true;
    }
    return gain;
}

}  // namespace render
