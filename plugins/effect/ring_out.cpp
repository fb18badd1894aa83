#include "effect/ring_out.h"

#include <cmath>

#include "dsp/voice_engine.h"

namespace gravemaw {

// The crypt line is fed back through the mean of its three taps and two
// one-poles of unity gain at rest, so its slowest echo decays by a factor
// exp(-a) a sample, where feedback * mean(exp(a * delay_i)) = 1. The root
// lies between ln(1 / feedback) over the longest and over the shortest
// delay, and the function rises with a: halving finds it.
uint32_t ringOutFrames(float cryptPercent, double sampleRate) {
    if (!(sampleRate > 0.0) || !std::isfinite(sampleRate)) sampleRate = 44100.0;
    double crypt = std::isnan(cryptPercent) ? 0.0 : static_cast<double>(cryptPercent) * 0.01;
    crypt = crypt < 0.0 ? 0.0 : (crypt > 1.0 ? 1.0 : crypt);
    const double feedback = kCryptFeedbackFloor + kCryptFeedbackSpan * crypt;
    const float ratio = static_cast<float>(engineRateRatio(sampleRate));
    double delays[3];
    for (int i = 0; i < 3; ++i) delays[i] = static_cast<double>(cryptTapDelay(kCryptTaps44k[i], ratio));

    const double logGain = -std::log1p(feedback - 1.0);
    double lo = logGain / delays[2], hi = logGain / delays[0];
    for (int i = 0; i < 60; ++i) {
        const double a = 0.5 * (lo + hi);
        const double mean = 1.0 + (std::expm1(a * delays[0]) + std::expm1(a * delays[1]) + std::expm1(a * delays[2])) / 3.0;
        (feedback * mean < 1.0 ? lo : hi) = a;
    }
    const double decay = -std::log1p(kQuietLevel - 1.0) / lo;
    const double frames = decay + delays[2] + kQuietSeconds * sampleRate;
    const double longest = kLongestTail * sampleRate;
    return static_cast<uint32_t>(std::ceil(frames < longest ? frames : longest));
}

}  // namespace gravemaw
