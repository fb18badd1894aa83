// How long the effect keeps sounding after its input stops: the crypt echo's
// ring-out, for the hosts that ask a plug-in for its tail. The same rule as
// the renderer's default tail: the output counts as quiet once it has stayed
// below -90 dBFS for 100 ms, and nothing rings longer than a minute.
#pragma once

#include <cmath>
#include <cstdint>

namespace gravemaw {

// The renderer's quiet rule, in the same units.
constexpr double kRingOutQuietLevel = 3.1622776601683795e-5;  // -90 dBFS
constexpr double kRingOutQuietSeconds = 0.1;
constexpr double kRingOutLongestSeconds = 60.0;

// The crypt line's farthest tap, in samples at 44100 Hz: one trip round the
// echo's loop takes at most this long, and each trip scales the echo by the
// loop's feedback (0.35 raised to 0.96 by Crypt, the mean of the taps and the
// two one-poles passing at most all of it).
constexpr double kCryptFarthestTap = 17431.0;

// Samples from the last input until the echo of a full-scale input has
// fallen below the quiet level, plus the quiet window, at most a minute.
// `crypt` is Crypt in percent; a bypassed effect passes its input and rings
// not at all. Any rate; the engine's own clamp of the rate decides the tap.
inline uint32_t ringOutSamples(double sampleRate, float crypt, bool bypassed) {
    if (bypassed || !(sampleRate > 0.0)) return 0;
    const double clampedCrypt = crypt < 0.0f ? 0.0 : (crypt > 100.0f ? 1.0 : crypt * 0.01);
    const double feedback = 0.35 + 0.61 * clampedCrypt;
    double ratio = (sampleRate < 192000.0 ? sampleRate : 192000.0) / 44100.0;
    if (sampleRate < 22050.0) ratio = 0.5;
    // One trip more than the level alone needs: the voices' echo gains reach
    // a little above 1. (Counted, not taken from a logarithm: the newer
    // libm's log would raise the library's GLIBC floor.)
    double trips = 1.0;
    for (double level = 1.0; level > kRingOutQuietLevel; level *= feedback) trips += 1.0;
    double samples = trips * kCryptFarthestTap * ratio + kRingOutQuietSeconds * sampleRate;
    const double longest = kRingOutLongestSeconds * sampleRate;
    if (samples > longest) samples = longest;
    return samples >= 4294967295.0 ? 4294967294u : static_cast<uint32_t>(std::ceil(samples));
}

}  // namespace gravemaw
