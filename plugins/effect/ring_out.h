// How long the effect rings on after its input stops: the rule the offline
// renderer ends a render by (the output below -90 dBFS, checked over 100 ms,
// never past a minute), and the same rule worked out ahead from the crypt
// echo's loop for the hosts that ask a plug-in for its tail.
#pragma once

#include <cstdint>

namespace gravemaw {

constexpr double kQuietLevel = 3.1622776601683795e-5;  // -90 dBFS
constexpr double kQuietSeconds = 0.1;
constexpr double kLongestTail = 60.0;

// Frames at `sampleRate` for the crypt echo at `cryptPercent` to fall from
// full scale to the quiet level, after the loop's longest tap has passed
// once, plus the quiet stretch; at most the longest tail.
uint32_t ringOutFrames(float cryptPercent, double sampleRate);

// The tail a plug-in tells its host of: the ring-out, or none while Bypass
// passes the input as it is.
inline uint32_t hostTailFrames(float cryptPercent, bool bypassed, double sampleRate) {
    return bypassed ? 0u : ringOutFrames(cryptPercent, sampleRate);
}

}  // namespace gravemaw
