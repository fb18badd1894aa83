// The lanes of the loop's vector builds: four floats side by side with the
// few operations the lane code needs, for AVX with FMA on x86_64 and for NEON,
// the head phases in double lanes, and the head pairs' reads built on them.
// Included only by the loop's own files (internal linkage).
#pragma once

#include <cstdint>

#include "dsp/engine_math.h"
#include "dsp/voice_loop_base.h"

// The three head pairs run side by side in vector lanes where the build has
// vector fused multiply-adds: AVX with FMA on x86_64, NEON on aarch64 and on
// 32-bit ARM with VFPv4. A build may set GRAVEMAW_HEADS_IN_LANES to 0 to keep
// them scalar (the tests' reference build does).
#if defined(__AVX__) && defined(__FMA__)
#define GRAVEMAW_LANES_AVX 1
#include <immintrin.h>
#elif defined(__ARM_NEON) && (defined(__aarch64__) || defined(__ARM_FEATURE_FMA))
#define GRAVEMAW_LANES_NEON 1
#include <arm_neon.h>
#endif
#ifndef GRAVEMAW_HEADS_IN_LANES
#if defined(GRAVEMAW_LANES_AVX) || defined(GRAVEMAW_LANES_NEON)
#define GRAVEMAW_HEADS_IN_LANES 1
#else
#define GRAVEMAW_HEADS_IN_LANES 0
#endif
#endif

namespace gravemaw {

namespace {

#if GRAVEMAW_HEADS_IN_LANES
// Four floats side by side, with the few operations the lane code needs. Each
// is one IEEE operation per lane, the same one the scalar code does, so every
// lane computes the scalar code's numbers.
#if defined(GRAVEMAW_LANES_AVX)
using Lanes = __m128;
using IndexLanes = __m128i;
inline Lanes splat(float x) { return _mm_set1_ps(x); }
inline Lanes lanesOf(float a, float b, float c, float d) { return _mm_setr_ps(a, b, c, d); }
inline Lanes add(Lanes a, Lanes b) { return _mm_add_ps(a, b); }
inline Lanes sub(Lanes a, Lanes b) { return _mm_sub_ps(a, b); }
inline Lanes mul(Lanes a, Lanes b) { return _mm_mul_ps(a, b); }
// a * b + c with one rounding.
inline Lanes fusedMulAdd(Lanes a, Lanes b, Lanes c) { return _mm_fmadd_ps(a, b, c); }
// wrapPositive: x below 1, else x - 1.
inline Lanes wrapPositiveLanes(Lanes x) {
    const Lanes one = splat(1.0f);
    return _mm_blendv_ps(_mm_sub_ps(x, one), x, _mm_cmplt_ps(x, one));
}
// Truncation toward zero to integers and back (|x| < 2^31).
inline IndexLanes truncated(Lanes x) { return _mm_cvttps_epi32(x); }
inline Lanes toLanes(IndexLanes i) { return _mm_cvtepi32_ps(i); }
// (a - i) & mask, lane by lane, in 32-bit integer arithmetic.
inline IndexLanes subtractMasked(uint32_t a, IndexLanes i, uint32_t mask) {
    return _mm_and_si128(_mm_sub_epi32(_mm_set1_epi32(static_cast<int32_t>(a)), i),
                         _mm_set1_epi32(static_cast<int32_t>(mask)));
}
inline IndexLanes masked(IndexLanes i, uint32_t mask) {
    return _mm_and_si128(i, _mm_set1_epi32(static_cast<int32_t>(mask)));
}
template <int K>
inline float lane(Lanes x) {
    if constexpr (K == 0) return _mm_cvtss_f32(x);
    if constexpr (K == 1) return _mm_cvtss_f32(_mm_shuffle_ps(x, x, 1));
    if constexpr (K == 2) return _mm_cvtss_f32(_mm_movehl_ps(x, x));
    return _mm_cvtss_f32(_mm_shuffle_ps(x, x, 3));
}
inline Lanes withLane3(Lanes x, float v) { return _mm_insert_ps(x, _mm_set_ss(v), 0x30); }

// line[i] and line[i + 1] for the indices of `index`, lane by lane, for the
// first N lanes (the others are not read). Every index used has its neighbour
// in the storage: the sine table has one entry more than it spans, and the
// input line keeps a copy of its first sample past its end. Each pair is one
// 8-byte load; memcpy keeps the float storage from being read through another
// type.
struct Neighbours {
    Lanes at;
    Lanes next;
};
inline __m128 loadPair(const float* line, uint32_t i) {
    double both;
    std::memcpy(&both, line + i, sizeof both);
    return _mm_castpd_ps(_mm_set_sd(both));
}
inline __m128 loadPairHigh(__m128 low, const float* line, uint32_t i) {
    return _mm_loadh_pi(low, reinterpret_cast<const __m64*>(line + i));
}
template <int N>
inline Neighbours loadNeighbours(const float* line, IndexLanes index) {
    const uint32_t i0 = static_cast<uint32_t>(_mm_cvtsi128_si32(index));
    const uint32_t i1 = static_cast<uint32_t>(_mm_extract_epi32(index, 1));
    const uint32_t i2 = static_cast<uint32_t>(_mm_extract_epi32(index, 2));
    const __m128 pairs01 = loadPairHigh(loadPair(line, i0), line, i1);
    __m128 pairs23 = loadPair(line, i2);
    if constexpr (N == 4) pairs23 = loadPairHigh(pairs23, line, static_cast<uint32_t>(_mm_extract_epi32(index, 3)));
    return {_mm_shuffle_ps(pairs01, pairs23, _MM_SHUFFLE(2, 0, 2, 0)),
            _mm_shuffle_ps(pairs01, pairs23, _MM_SHUFFLE(3, 1, 3, 1))};
}

// The double head phases, pair k in lane k - 1 (lane 3 idles at 0).
struct HeadPhases {
    __m256d v;
};
inline HeadPhases headPhasesOf(double a, double b, double c) { return {_mm256_setr_pd(a, b, c, 0.0)}; }
// wrapPhase(phase + step) for the three at once: x + 1 below 0, x - 1 from 1
// on, and x + 0 between, which is x itself (a head phase is never -0: it
// starts at +0 and no step is -0). The two tests never both hold, so the
// correction is 1, -1 or +0 by a bitwise or, which the next sample's phase
// waits for less than for a subtraction.
inline HeadPhases stepped(HeadPhases phases, HeadPhases steps) {
    const __m256d x = _mm256_add_pd(phases.v, steps.v);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d below0 = _mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_LT_OQ);
    const __m256d from1 = _mm256_cmp_pd(x, one, _CMP_NLT_UQ);
    return {_mm256_add_pd(x, _mm256_or_pd(_mm256_and_pd(below0, one), _mm256_and_pd(from1, _mm256_set1_pd(-1.0))))};
}
// The phases as floats in lanes 0 to 2 and `extra` as a float in lane 3.
inline Lanes phaseLanes(HeadPhases phases, double extra) {
    return withLane3(_mm256_cvtpd_ps(phases.v), static_cast<float>(extra));
}
inline void storePhases(HeadPhases phases, double& a, double& b, double& c) {
    alignas(32) double v[4];
    _mm256_store_pd(v, phases.v);
    a = v[0];
    b = v[1];
    c = v[2];
}
#elif defined(GRAVEMAW_LANES_NEON)
using Lanes = float32x4_t;
using IndexLanes = uint32x4_t;
inline Lanes splat(float x) { return vdupq_n_f32(x); }
inline Lanes lanesOf(float a, float b, float c, float d) { return Lanes{a, b, c, d}; }
inline Lanes add(Lanes a, Lanes b) { return vaddq_f32(a, b); }
inline Lanes sub(Lanes a, Lanes b) { return vsubq_f32(a, b); }
inline Lanes mul(Lanes a, Lanes b) { return vmulq_f32(a, b); }
inline Lanes fusedMulAdd(Lanes a, Lanes b, Lanes c) { return vfmaq_f32(c, a, b); }
// For an x that is not negative (+0 up), x < 1 is the same test on the bits
// as unsigned integers; 32-bit ARM's compiler keeps float comparisons out of
// NEON (which would flush subnormals) and does them lane by lane.
inline Lanes wrapPositiveLanes(Lanes x) {
    const Lanes one = splat(1.0f);
#if defined(__aarch64__)
    const uint32x4_t below1 = vcltq_f32(x, one);
#else
    const uint32x4_t below1 = vcltq_u32(vreinterpretq_u32_f32(x), vreinterpretq_u32_f32(one));
#endif
    return vbslq_f32(below1, x, vsubq_f32(x, one));
}
inline IndexLanes truncated(Lanes x) { return vreinterpretq_u32_s32(vcvtq_s32_f32(x)); }
inline Lanes toLanes(IndexLanes i) { return vcvtq_f32_s32(vreinterpretq_s32_u32(i)); }
inline IndexLanes subtractMasked(uint32_t a, IndexLanes i, uint32_t mask) {
    return vandq_u32(vsubq_u32(vdupq_n_u32(a), i), vdupq_n_u32(mask));
}
inline IndexLanes masked(IndexLanes i, uint32_t mask) { return vandq_u32(i, vdupq_n_u32(mask)); }
#if defined(__aarch64__)
template <int K>
inline float lane(Lanes x) {
    return vgetq_lane_f32(x, K);
}
inline Lanes withLane3(Lanes x, float v) { return vsetq_lane_f32(v, x, 3); }
#else
// Lanes 0 and 2 are single registers of their own on 32-bit ARM, and the
// compiler reads them as such, but it takes lanes 1 and 3 through an integer
// register; one swap of the halves gives them in one instruction.
template <int K>
inline float lane(Lanes x) {
    const float32x2_t half = K < 2 ? vget_low_f32(x) : vget_high_f32(x);
    return vget_lane_f32(K % 2 == 0 ? half : vrev64_f32(half), 0);
}
inline Lanes withLane3(Lanes x, float v) {
    return vcombine_f32(vget_low_f32(x), vtrn_f32(vget_high_f32(x), vdup_n_f32(v)).val[0]);
}
#endif

struct Neighbours {
    Lanes at;
    Lanes next;
};
// Each pair into a register of its own, two registers' worth then split into
// the first and the second of each pair.
#if defined(__aarch64__)
// aarch64 reads a pair at a register offset only unscaled or in steps of 8
// bytes, so the lanes carry byte offsets, shifted all at once.
template <int K>
inline float32x2_t loadPair(const float* line, uint32x4_t offsets) {
    return vld1_f32(reinterpret_cast<const float*>(reinterpret_cast<const char*>(line) + vgetq_lane_u32(offsets, K)));
}
inline uint32x4_t pairOffsets(IndexLanes index) { return vshlq_n_u32(index, 2); }
#else
template <int K>
inline float32x2_t loadPair(const float* line, IndexLanes index) {
    return vld1_f32(line + vgetq_lane_u32(index, K));
}
inline IndexLanes pairOffsets(IndexLanes index) { return index; }
#endif
template <int N>
inline Neighbours loadNeighbours(const float* line, IndexLanes index) {
    const auto offsets = pairOffsets(index);
    const Lanes pairs01 = vcombine_f32(loadPair<0>(line, offsets), loadPair<1>(line, offsets));
    const float32x2_t pair2 = loadPair<2>(line, offsets);
#if defined(__aarch64__)
    // With three pairs the upper half stays zero, as the load of the third
    // leaves it (no instruction); a copy of the pair would take two.
    const Lanes pairs23 = vcombine_f32(pair2, N == 4 ? loadPair<3>(line, offsets) : vdup_n_f32(0.0f));
#else
    const Lanes pairs23 = vcombine_f32(pair2, N == 4 ? loadPair<3>(line, offsets) : pair2);
#endif
#if defined(__aarch64__)
    return {vuzp1q_f32(pairs01, pairs23), vuzp2q_f32(pairs01, pairs23)};
#else
    const float32x4x2_t split = vuzpq_f32(pairs01, pairs23);
    return {split.val[0], split.val[1]};
#endif
}

#if defined(__aarch64__)
// Pairs 1 and 2 in one register, pair 3 in the low lane of another.
struct HeadPhases {
    float64x2_t p12;
    float64x2_t p3;
};
inline HeadPhases headPhasesOf(double a, double b, double c) {
    return {vcombine_f64(vdup_n_f64(a), vdup_n_f64(b)), vcombine_f64(vdup_n_f64(c), vdup_n_f64(0.0))};
}
inline float64x2_t wrapTwo(float64x2_t x) {
    const float64x2_t one = vdupq_n_f64(1.0);
    const uint64x2_t oneBits = vreinterpretq_u64_f64(one);
    const float64x2_t up = vreinterpretq_f64_u64(vandq_u64(vcltzq_f64(x), oneBits));
    const float64x2_t down = vreinterpretq_f64_u64(vandq_u64(vcgeq_f64(x, one), oneBits));
    return vaddq_f64(x, vsubq_f64(up, down));
}
inline HeadPhases stepped(HeadPhases phases, HeadPhases steps) {
    return {wrapTwo(vaddq_f64(phases.p12, steps.p12)), wrapTwo(vaddq_f64(phases.p3, steps.p3))};
}
inline Lanes phaseLanes(HeadPhases phases, double extra) {
    return vcvt_high_f32_f64(vcvt_f32_f64(phases.p12), vsetq_lane_f64(extra, phases.p3, 1));
}
inline void storePhases(HeadPhases phases, double& a, double& b, double& c) {
    a = vgetq_lane_f64(phases.p12, 0);
    b = vgetq_lane_f64(phases.p12, 1);
    c = vgetq_lane_f64(phases.p3, 0);
}
#else
// No double lanes on 32-bit ARM: the phases stay scalar.
struct HeadPhases {
    double p1, p2, p3;
};
inline HeadPhases headPhasesOf(double a, double b, double c) { return {a, b, c}; }
// wrapPhase for a phase that seldom needs it: the doubles from +0 up to below
// 1 are those whose upper word, as an unsigned integer, is below 1's, so one
// integer test stands for the two comparisons of floats.
inline double wrapSeldom(double x) {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return static_cast<uint32_t>(bits >> 32) < 0x3FF00000u ? x : wrapPhase(x);
}
inline HeadPhases stepped(HeadPhases phases, HeadPhases steps) {
    return {wrapSeldom(phases.p1 + steps.p1), wrapSeldom(phases.p2 + steps.p2), wrapSeldom(phases.p3 + steps.p3)};
}
// The four conversions write the lanes of one register directly, as single
// registers s28 to s31 of q7. The compiler cannot be asked for that: it would
// convert into registers of its choosing and assemble the lanes through
// memory or the integer registers.
inline Lanes phaseLanes(HeadPhases phases, double extra) {
    register Lanes lanes __asm__("q7");
    __asm__("vcvt.f32.f64 s28, %P1\n\t"
            "vcvt.f32.f64 s29, %P2\n\t"
            "vcvt.f32.f64 s30, %P3\n\t"
            "vcvt.f32.f64 s31, %P4"
            : "=&w"(lanes)
            : "w"(phases.p1), "w"(phases.p2), "w"(phases.p3), "w"(extra));
    return lanes;
}
inline void storePhases(HeadPhases phases, double& a, double& b, double& c) {
    a = phases.p1;
    b = phases.p2;
    c = phases.p3;
}
#endif
#endif

// sineAt for the first N of four phases whose table positions are y
// (y = p * 4096).
template <int N>
inline Lanes sineAtLanes(const float* sineTable, Lanes y) {
    const IndexLanes whole = truncated(y);
    const Lanes f = sub(y, toLanes(whole));
    const Neighbours t = loadNeighbours<N>(sineTable, masked(whole, 4095u));
    return fusedMulAdd(f, sub(t.next, t.at), t.at);
}

// readInput for the first N of four delays at once: n and n + 1 behind the
// write position are neighbours in the line, the older first.
template <int N = 4>
inline Lanes readInputLanes(const float* inputLine, uint32_t writeIndex, Lanes d) {
    const IndexLanes whole = truncated(d);
    const Lanes f = sub(d, toLanes(whole));
    const Neighbours t = loadNeighbours<N>(inputLine, subtractMasked(writeIndex - 1u, whole, kInputMask));
    const Lanes a = t.next;  // n behind
    const Lanes b = t.at;    // n + 1 behind
    return fusedMulAdd(f, sub(b, a), a);
}

// The three head pairs of one sample, pair k in lane k - 1: each lane does
// what the scalar head pair does, operation for operation, so the results are
// the same numbers. Lane 3 carries reads of the voice's own: `p` holds the
// delay of the first read's there (sweep 1 and offset 0 leave it as it is),
// a voice with a tap of its own puts that one's delay into the second read's,
// and one with a sine read of its own the table position into the gain's.
struct HeadReads {
    Lanes shift;
    Lanes first;   // lane 3: the tap at p's lane 3
    Lanes second;  // lane 3: the tap at tapDelay (OwnTap)
    Lanes sine;    // lane 3: the sine at sinePosition (OwnSine)
};
template <bool OwnTap, bool OwnSine>
inline HeadReads headPairs(Lanes p, float rateRatio, float tapDelay, float sinePosition, const float* sineTable,
                           const float* inputLine, uint32_t writeIndex) {
    const Lanes one = splat(1.0f);
    const Lanes sweep = lanesOf(kPair1.sweep, kPair2.sweep, kPair3.sweep, 1.0f);
    const Lanes offset = lanesOf(kPair1.offset, kPair2.offset, kPair3.offset, 0.0f);
    const Lanes rate = splat(rateRatio);

    const Lanes d1 = mul(rate, fusedMulAdd(p, sweep, offset));
    Lanes opposite = wrapPositiveLanes(add(p, splat(0.5f)));
    if constexpr (OwnTap) opposite = withLane3(opposite, tapDelay);
    const Lanes d2 = mul(rate, fusedMulAdd(opposite, sweep, offset));

    // The gain: the sine table a quarter cycle on.
    Lanes position = mul(add(p, splat(0.25f)), splat(4096.0f));
    if constexpr (OwnSine) position = withLane3(position, sinePosition * 4096.0f);
    const Lanes sine = sineAtLanes<OwnSine ? 4 : 3>(sineTable, position);
    const Lanes g = fusedMulAdd(sine, splat(-0.5f), splat(0.5f));

    const Lanes first = readInputLanes(inputLine, writeIndex, d1);
    const Lanes second = readInputLanes(inputLine, writeIndex, d2);
    return {fusedMulAdd(first, g, mul(second, sub(one, g))), first, second, sine};
}
#endif
}  // namespace

}  // namespace gravemaw
