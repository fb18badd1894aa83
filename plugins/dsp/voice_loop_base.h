// What every build of the voice loop shares below its stages: the head pairs'
// sweeps, the sweep counters' periods and the bounds on the signal. Included
// only by the loop's own files, each build of the loop compiling its own copy
// (internal linkage: see devkit/scripts/check-loop-objects.sh).
#pragma once

#include <cmath>
#include <cstdint>

namespace gravemaw {

namespace {

// Head pair k reads two heads half a cycle apart whose delays sweep `sweep`
// samples (at 44100 Hz) above `offset`; the raised-cosine gain fades each head
// out where its delay jumps.
struct HeadPair {
    float sweep;
    float offset;
};
constexpr HeadPair kPair1{1950.0f, 2.0f};
constexpr HeadPair kPair2{2430.0f, 810.0f};
constexpr HeadPair kPair3{3110.0f, 1630.0f};

// The sweep counters' periods, in samples at 44100 Hz (voices 9 and 11).
constexpr float kSweepPeriodA = 7700.0f;
constexpr float kSweepPeriodB = 9900.0f;

// Inputs beyond 2^64 in magnitude would overflow the interpolation and the
// filters; everything up to it passes unchanged.
constexpr float kMonoLimit = 18446744073709551616.0f;

// A host or an upstream effect may hand over NaN or infinity; one such sample
// would otherwise live on in every line and feedback path until a reset.
inline float finiteOrZero(float x) { return std::isfinite(x) ? x : 0.0f; }

inline float clampUnit(float x) { return x < 0.0f ? 0.0f : x > 1.0f ? 1.0f : x; }

#if defined(__aarch64__)
// x held to [low, high] by the processor's own maximum and minimum, two
// instructions in place of two comparisons with their branches. For numbers
// they give what the comparisons give (low and high are never zero, so the
// sign of a zero does not come into it), and a NaN they hand on as it is, as
// the comparisons would. Under flush-to-zero they would read a subnormal x
// as zero, but x is always the result of an arithmetic instruction, which
// under flush-to-zero is never subnormal. The compiler emits them for fmaxf
// and fminf only in their number-preferring form, which would turn a NaN
// into a bound.
inline float heldWithin(float x, float low, float high) {
    float atLeastLow;
    __asm__("fmax %s0, %s1, %s2" : "=w"(atLeastLow) : "w"(x), "w"(low));
    float held;
    __asm__("fmin %s0, %s1, %s2" : "=w"(held) : "w"(atLeastLow), "w"(high));
    return held;
}
inline float limitOutput(float x) { return heldWithin(x, -0.995f, 0.995f); }
inline float limitMono(float x) { return heldWithin(x, -kMonoLimit, kMonoLimit); }
#else
inline float limitOutput(float x) { return x < -0.995f ? -0.995f : x > 0.995f ? 0.995f : x; }
inline float limitMono(float x) { return x > kMonoLimit ? kMonoLimit : x < -kMonoLimit ? -kMonoLimit : x; }
#endif
}  // namespace

}  // namespace gravemaw
