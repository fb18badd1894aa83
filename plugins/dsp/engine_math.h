// The engine's table lookups and phase helpers, defined once and inlined into
// every loop that uses them. All of them are plain IEEE single-precision
// arithmetic apart from wrapPhase, which also serves the double phases, so
// every target that honours -ffp-contract=off computes the same bits.
//
// Internal linkage on purpose: the loop may be compiled more than once with
// different instruction sets, and each copy must keep its own helpers rather
// than share whichever one the linker would keep.
#pragma once

#include <cmath>
#include <cstdint>

#include "dsp/fused_multiply_add.h"

namespace gravemaw {

// The design's reference rate, 2 pi, and the angular frequencies the
// coefficients divide by: a frequency in radians per second over
// kTwoPiReferenceRate, times the inverse rate ratio, is a step in turns per
// sample. Written as the literals the engine was designed with, float and
// double apart, since the samples depend on their exact bits.
constexpr double kReferenceRate = 44100.0;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kTwoPiReferenceRate = 277088.47204661975;  // 2 pi * 44100 Hz
constexpr float kTwoPiReferenceRateF = 277088.47f;          // 2 pi * 44100 Hz, as a float
constexpr float kTwoPi3600Hz = 22619.467f;                  // 2 pi * 3600 Hz, the rasp's band-pass

// The whole part of y as a float, given whole = y truncated to an integer
// (|y| < 2^31): the same number either way. With SSE4.1 it is one rounding
// instruction, so the fraction need not wait for the integer to come back
// from the integer registers.
static inline float wholeAsFloat(float y, int32_t whole) {
#if defined(__SSE4_1__)
    (void)whole;
    return std::trunc(y);
#else
    (void)y;
    return static_cast<float>(whole);
#endif
}

// One correction only: callers keep x within [-1, 2).
template <typename T>
static inline T wrapPhase(T x) {
    if (x < T(1)) return x < T(0) ? x + T(1) : x;
    return x - T(1);
}

// wrapPhase for a loop across many samples, which the compiler can run in
// vector lanes: x + 1 below 0, x - 1 from 1 on, and x + 0 between, which is
// x itself for every x but -0 (callers' phases are never -0).
template <typename T>
static inline T wrapPhaseAcross(T x) {
    return x + ((x < T(0) ? T(1) : T(0)) - (x >= T(1) ? T(1) : T(0)));
}

// Interpolated read of a 4097-entry one-cycle sine table at phase p in [0, 1].
// A phase that rounded up to exactly 1 lands on entry 0 through the mask.
static inline float sineAt(const float* sineTable, float p) {
    const float y = p * 4096.0f;
    // Signed conversions (the values are far below 2^31): x86_64 has no
    // single instruction for the unsigned ones.
    const int32_t whole = static_cast<int32_t>(y);
    const uint32_t i = static_cast<uint32_t>(whole) & 4095u;
    const float f = y - wholeAsFloat(y, whole);
    return fused::fmaf(f, sineTable[i + 1] - sineTable[i], sineTable[i]);
}

// The same as sineAt(sineTable, wrapPhase(p)) for any p in [0, 2), without
// the wrap: from 1 on, p - 1 is exact, and so are (p - 1) * 4096, which is
// p * 4096 - 4096, and its whole and fractional parts; the index differs by
// 4096, which the mask takes away. Callers must know p is not negative.
static inline float sineAtUnwrapped(const float* sineTable, float p) { return sineAt(sineTable, p); }

// wrapPhase for an x known not to be negative: the same result, one test.
template <typename T>
static inline T wrapPositive(T x) {
    return x < T(1) ? x : x - T(1);
}

// Linear interpolation between the samples n and n+1 behind the write
// position, n = d truncated; d is at least 1, so the sample written in the
// same step is never read.
static inline float readInput(const float* inputLine, uint32_t writeIndex, float d) {
    constexpr uint32_t mask = (1u << 19) - 1u;
    const int32_t whole = static_cast<int32_t>(d);  // d < 2^31, as in sineAt
    const uint32_t n = static_cast<uint32_t>(whole);
    const float f = d - wholeAsFloat(d, whole);
    const float a = inputLine[(writeIndex - n) & mask];
    const float b = inputLine[(writeIndex - n - 1u) & mask];
    return fused::fmaf(f, b - a, a);
}

// Odd saturating curve from the tanh table (inputs 0..8, flat beyond), in
// three steps that a loop over many samples may run apart: the table
// position, the interpolated magnitude, the sign. The minimum is written so
// that a NaN argument picks the last segment, as fminf would, instead of
// turning NaN into a table index.
struct ShapePosition {
    int32_t index;
    float fraction;
};
static inline ShapePosition shapePosition(float x) {
    const float scaled = std::fabs(x) * 512.0f;
    const float y = scaled < 4095.0f ? scaled : 4095.0f;
    const int32_t i = static_cast<int32_t>(y);
    return {i, y - wholeAsFloat(y, i)};
}
// The same position for a loop across many samples, which the compiler can
// run in vector lanes: the whole part back from the integer, where the
// vectoriser has no truncation of floats. The clamped y lies in [0, 4095],
// where the two are the same number.
static inline ShapePosition shapePositionAcross(float x) {
    const float scaled = std::fabs(x) * 512.0f;
    const float y = scaled < 4095.0f ? scaled : 4095.0f;
    const int32_t i = static_cast<int32_t>(y);
    return {i, y - static_cast<float>(i)};
}
static inline float shapeMagnitude(const float* shaperTable, ShapePosition at) {
    return fused::fmaf(at.fraction, shaperTable[at.index + 1] - shaperTable[at.index], shaperTable[at.index]);
}
static inline float shape(const float* shaperTable, float x) {
    return std::copysign(shapeMagnitude(shaperTable, shapePosition(x)), x);
}

}  // namespace gravemaw
