// The signal path. One instance of the loop per voice, so that every
// per-voice choice is made once per block, outside the loop. Each control
// stretch of up to 32 samples runs through the stages one after the other:
// a stage with feedback of its own (a one-pole, the phases) goes sample by
// sample, one without across the stretch, where the compiler can put it in
// vector lanes; every sample goes through the same operations in the same
// order either way. Each stage's state lives in its struct for the block and
// is stored back at its end.
#include "dsp/voice_loop.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "dsp/engine_math.h"
#include "dsp/fused_multiply_add.h"
#include "dsp/voice_character.h"
#include "dsp/voice_engine.h"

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

// The namespace of this build of the loop; the baseline build is the default.
#ifndef GRAVEMAW_LOOP_NAMESPACE
#define GRAVEMAW_LOOP_NAMESPACE loop_baseline
#endif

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

// The reads a voice makes of its own, by their delays (before the rate) and
// table positions, from the values of the sample they depend on: the horde
// tap, the voice's own tap (voice 11: its first of three, in the scalar build;
// the lane builds read all three of its taps in lanes of their own) and its
// own sine read.
template <int32_t V>
struct OwnReads {
    static constexpr TapSource kTapSource = kVoiceCharacters[V].tapSource;
    static constexpr bool kTap = kTapSource != TapSource::None && (V != 11 || !GRAVEMAW_HEADS_IN_LANES);
    static constexpr bool kSine = V == 7 || V == 9 || V == 11;
    double wobbleWide;
    float slowSine;
    float sweepCountA;
    float sweepCountB;
    double lfoPhaseB;

    double hordeDelay() const { return fused::fma(wobbleWide, 120.0, 4330.0); }
    // The voice's own tap from its row of the table.
    float tapDelay() const {
        constexpr float offset = kVoiceCharacters[V].tapOffset;
        constexpr float depth = kVoiceCharacters[V].tapDepth;
        if constexpr (kTapSource == TapSource::Wobble) {
            return static_cast<float>(fused::fma(wobbleWide, static_cast<double>(depth), static_cast<double>(offset)));
        }
        if constexpr (kTapSource == TapSource::SlowSine) return fused::fmaf(slowSine, depth, offset);
        if constexpr (kTapSource == TapSource::SweepA) return fused::fmaf(sweepCountA, depth, offset);
        if constexpr (kTapSource == TapSource::SweepB) return fused::fmaf(sweepCountB, depth, offset);
        return 0.0f;
    }
    float sinePosition() const {
        if constexpr (V == 7) return static_cast<float>(lfoPhaseB);
        if constexpr (V == 9) return (sweepCountA * 0.5f) / kSweepPeriodA;
        if constexpr (V == 11) return (sweepCountB * 0.5f) / kSweepPeriodB;
        return 0.0f;
    }
};

// Every stage is inlined into the voice's loop, which holds the x86_64 head
// phases in 256-bit registers from stage to stage: across a call into a
// function that itself uses such registers, GCC 12 has been seen to lose their
// upper halves (the tests caught it as changed output).
#define GRAVEMAW_STAGE __attribute__((always_inline)) inline

// The values one stage hands the next, for the samples of one stretch (at
// most the 32 samples between two control updates).
constexpr int32_t kStretch = 32;
struct StretchBuffers {
    float dryL[kStretch], dryR[kStretch], mono[kStretch];
    float gate[kStretch], presence[kStretch], growlSine[kStretch];
    float tapDelay[kStretch], sinePosition[kStretch], sweepB[kStretch];
#if GRAVEMAW_HEADS_IN_LANES
    HeadPhases headPhases[kStretch];  // the head phases as they step
    Lanes phases[kStretch];           // the same as floats, and lane 3 the horde tap's delay
#else
    float phase1[kStretch], phase2[kStretch], phase3[kStretch], hordeDelay[kStretch];
#endif
    // The modulators' phases and counters as each sample reads them.
    float wobbleA[kStretch], wobbleB[kStretch], sweepA[kStretch];
    // The modulators' sines, the wobble and the phases the voice reads it at.
    float sineA[kStretch], sineB[kStretch], wobble[kStretch], growlAt[kStretch], slowAt[kStretch],
        slowSine[kStretch];
    double growlPhase[kStretch], lfoA[kStretch], lfoB[kStretch];
    float shift1[kStretch], shift2[kStretch], shift3[kStretch];
    float voiceTap[kStretch], voiceSine[kStretch], hordeTap[kStretch];
    float tap2[kStretch], tap3[kStretch];  // voice 11's second and third taps
    float throatA[kStretch], throatB[kStretch], combTap[kStretch], throatDriven[kStretch], throatShaped[kStretch];
    float driven[kStretch], shaped[kStretch], spread[kStretch];
    int32_t shapeIndex[2 * kStretch];
    float shapeFraction[2 * kStretch];
    float cryptMean[kStretch], cryptEcho[kStretch], echoL[kStretch], echoR[kStretch];
    // Voice 0's rasp: its input, its band (the one before the stretch first),
    // its level, the shaper's inputs and outputs at twice the rate (the
    // stretch's midpoints, then its samples).
    float raspX[kStretch], raspBand[kStretch + 1], raspLevel[kStretch];
    float raspDriven[2 * kStretch], raspShaped[2 * kStretch];
    float raspY[kStretch], raspGain[kStretch];
};

// The shaper of x into out: its position and sign across the stretch, its
// table reads sample by sample.
GRAVEMAW_STAGE void shapeAcross(const float* shaperTable, const float* x, StretchBuffers& st, int32_t count,
                                float* out) {
    for (int32_t i = 0; i < count; ++i) {
        const ShapePosition at = shapePositionAcross(x[i]);
        st.shapeIndex[i] = at.index;
        st.shapeFraction[i] = at.fraction;
    }
    for (int32_t i = 0; i < count; ++i) out[i] = shapeMagnitude(shaperTable, {st.shapeIndex[i], st.shapeFraction[i]});
    for (int32_t i = 0; i < count; ++i) out[i] = std::copysign(out[i], x[i]);
}

// sineAt of each phase into out, in the same two steps: the table positions
// across the stretch, then the reads (the whole part back from the integer,
// as in shapePositionAcross: |y| is far below 2^31). Only the builds whose
// modulators run across the stretch call it.
[[maybe_unused]] GRAVEMAW_STAGE void sineAcross(const float* sineTable, const float* phase, StretchBuffers& st,
                                                int32_t count, float* out) {
    for (int32_t i = 0; i < count; ++i) {
        const float y = phase[i] * 4096.0f;
        const int32_t whole = static_cast<int32_t>(y);
        st.shapeIndex[i] = whole & 4095;
        st.shapeFraction[i] = y - static_cast<float>(whole);
    }
    for (int32_t i = 0; i < count; ++i) {
        const int32_t k = st.shapeIndex[i];
        out[i] = fused::fmaf(st.shapeFraction[i], sineTable[k + 1] - sineTable[k], sineTable[k]);
    }
}

// Whether the compiler runs the loops across a stretch in vector lanes: not
// on 32-bit ARM, whose NEON arithmetic flushes subnormals, so that GCC keeps
// such loops scalar there; a stage that would only store and load its values
// once more then stays in one loop.
#if defined(__arm__)
constexpr bool kStretchInLanes = false;
#else
constexpr bool kStretchInLanes = true;
#endif

// Where a stretch lies: the write index of its first sample and its length.
// A stretch never passes a multiple of 32 of the write index (the control
// updates fall there), and every line's length is a multiple of 32, so its
// writes lie in one piece in each line.
struct Stretch {
    uint32_t firstIndex;
    int32_t count;

    // Where in a line of mask + 1 samples the stretch's writes start.
    float* writeRun(float* line, uint32_t mask) const { return line + (firstIndex & mask); }
    // Whether a read `delay` samples behind every sample of the stretch stays
    // in one piece of the line, which it does but where it passes the line's
    // end.
    bool readInOnePiece(uint32_t delay, uint32_t mask) const {
        return ((firstIndex - delay) & mask) + static_cast<uint32_t>(count) <= mask + 1u;
    }
};

// The five smoothed controls, one step per control update: a one-pole at
// about 13.6 Hz at 44.1 kHz (0.06 of the way per 32 samples).
struct Controls {
    float possession, mix, throat, horde, crypt;

    static Controls load(const VoiceEngine& e) {
        return {e.smoothPossession, e.smoothMix, e.smoothThroat, e.smoothHorde, e.smoothCrypt};
    }
    void store(VoiceEngine& e) const {
        e.smoothPossession = possession;
        e.smoothMix = mix;
        e.smoothThroat = throat;
        e.smoothHorde = horde;
        e.smoothCrypt = crypt;
    }
    void update(const EngineParams& params, float k) {
        possession = fused::fmaf(k, params.possession - possession, possession);
        mix = fused::fmaf(k, params.mix - mix, mix);
        throat = fused::fmaf(k, params.throat - throat, throat);
        horde = fused::fmaf(k, params.horde - horde, horde);
        crypt = fused::fmaf(k, params.crypt - crypt, crypt);
    }
};

// The input's peak follower and its presence high-pass, sample by sample.
struct Follower {
    // Peak follower one-poles: attack at about 91.8 Hz, release at about
    // 1.3 Hz (at 44.1 kHz); the gate reaches 1 at an eighth of full scale.
    static constexpr float kAttack = 0.013f;
    static constexpr float kRelease = 0.00019f;
    static constexpr float kGateGain = 8.0f;
    // The presence high-pass: the input less a one-pole at about 3132 Hz.
    static constexpr float kPresenceLow = 0.36f;
    float envelope, inputLow;

    static Follower load(const VoiceEngine& e) { return {e.envelope, e.inputLow}; }
    void store(VoiceEngine& e) const {
        e.envelope = envelope;
        e.inputLow = inputLow;
    }
    void step(float mono, float& gate, float& presence) {
        const float level = std::fabs(mono);
        const float envK = level > envelope ? kAttack : kRelease;
        envelope = fused::fmaf(level - envelope, envK, envelope);
        gate = clampUnit(envelope * kGateGain);
        inputLow = fused::fmaf(mono - inputLow, kPresenceLow, inputLow);
        presence = mono - inputLow;
    }
};

// The phases behind the modulators, advanced sample by sample. All voices
// advance all of them, so that they stand where they should when another
// voice takes over; those this voice reads advance with the signal path, the
// others after it.
template <int32_t V>
struct Modulators {
    static constexpr bool kGrowl = !(V == 3 || V == 4 || V == 8 || V == 9);
    static constexpr bool kSweepA = V == 9;
    static constexpr bool kSweepB = V == 11;
    static constexpr bool kLfoA = V == 6;
    static constexpr bool kLfoB = V == 7;
    // 1 / (2 pi) as the phases take it: the wobble is in radians' scale.
    static constexpr double kTurnsPerRadian = 6.2831854820251465;
    float sweepCountA, sweepCountB;
    double lfoPhaseA, lfoPhaseB, wobblePhaseA, wobblePhaseB, growlPhase;
    // Per-sample steps.
    float sweepStep;
    double lfoStepA, lfoStepB, wobbleStepA, wobbleStepB, growlStep;

    static Modulators load(const VoiceEngine& e) {
        // Phase steps: the lfos at 17 and 4 radians per second, the wobble at
        // 4.1 and 10.7 (277088.47 is 2 pi * 44100), the growl at its rate.
        const double iR = static_cast<double>(e.invRateRatio);
        return {e.sweepCountA,
                e.sweepCountB,
                e.lfoPhaseA,
                e.lfoPhaseB,
                e.wobblePhaseA,
                e.wobblePhaseB,
                e.growlPhase,
                e.invRateRatio,
                (17.0 * (iR / 44100.0)) / 6.283185307179586,
                (4.0 * (iR / 44100.0)) / 6.283185307179586,
                (4.1 * iR) / 277088.47204661975,
                (10.7 * iR) / 277088.47204661975,
                (iR * static_cast<double>(kVoiceCharacters[V].growlHz)) / 44100.0};
    }
    void store(VoiceEngine& e) const {
        e.sweepCountA = sweepCountA;
        e.sweepCountB = sweepCountB;
        e.lfoPhaseA = lfoPhaseA;
        e.lfoPhaseB = lfoPhaseB;
        e.wobblePhaseA = wobblePhaseA;
        e.wobblePhaseB = wobblePhaseB;
        e.growlPhase = growlPhase;
    }
    // The counters the voice's own reads take.
    static constexpr bool kReadsSweepA = V == 9 || OwnReads<V>::kTapSource == TapSource::SweepA;
    // What the modulators of one sample read, stored for the pass across the
    // stretch (the sweep counter B for every voice: voice 11's taps take it).
    void record(StretchBuffers& st, int32_t i) const {
        st.wobbleA[i] = static_cast<float>(wobblePhaseA);
        st.wobbleB[i] = static_cast<float>(wobblePhaseB);
        if constexpr (kGrowl) st.growlPhase[i] = growlPhase;
        if constexpr (V == 6) st.lfoA[i] = lfoPhaseA;
        if constexpr (V == 7) st.lfoB[i] = lfoPhaseB;
        if constexpr (kReadsSweepA) st.sweepA[i] = sweepCountA;
        st.sweepB[i] = sweepCountB;
    }
    // The modulators sample by sample beside the phases, which keeps fewer
    // values in memory: the wobble, the growl sine and voice 6's slow sine
    // from the phases as they stand. Across the stretch pays where the voice
    // reads the growl, whose divide and second table read make each sample's
    // chain long, and the passes run in vector lanes: the stretch does, and
    // the build has vector fused multiply-adds (without them each is a
    // library call, which keeps the passes scalar).
    static constexpr bool kAcross = kGrowl && kStretchInLanes && GRAVEMAW_HEADS_IN_LANES;
    struct Now {
        float wobble, growlSine, slowSine;
    };
    Now now(const float* sineTable) const {
        Now m{};
        m.wobble = fused::fmaf(sineAtUnwrapped(sineTable, static_cast<float>(wobblePhaseB)), 0.4f,
                               sineAtUnwrapped(sineTable, static_cast<float>(wobblePhaseA)));
        const double wobbleWide = static_cast<double>(m.wobble);
        if constexpr (kGrowl) {
            m.growlSine = sineAt(sineTable, wrapPhase(static_cast<float>(growlPhase + wobbleWide / kTurnsPerRadian)));
        }
        if constexpr (V == 6) {
            m.slowSine = sineAt(sineTable, wrapPhase(static_cast<float>(wobbleWide / kTurnsPerRadian + lfoPhaseA)));
        }
        return m;
    }
    // Or from what `record` stored, across the stretch, in passes short
    // enough for the compiler to run in vector lanes: the wobble, then what
    // the voice makes of it. The wobble's phases are never negative, so
    // their sines need no wrap.
    GRAVEMAW_STAGE static void across(StretchBuffers& st, int32_t count, const float* sineTable) {
        static_assert(kAcross);
        sineAcross(sineTable, st.wobbleA, st, count, st.sineA);
        sineAcross(sineTable, st.wobbleB, st, count, st.sineB);
        for (int32_t i = 0; i < count; ++i) st.wobble[i] = fused::fmaf(st.sineB[i], 0.4f, st.sineA[i]);
        for (int32_t i = 0; i < count; ++i) {
            const double wobbleWide = static_cast<double>(st.wobble[i]);
            st.growlAt[i] = wrapPhaseAcross(static_cast<float>(st.growlPhase[i] + wobbleWide / kTurnsPerRadian));
        }
        sineAcross(sineTable, st.growlAt, st, count, st.growlSine);
        if constexpr (V == 6) {
            for (int32_t i = 0; i < count; ++i) {
                const double wobbleWide = static_cast<double>(st.wobble[i]);
                st.slowAt[i] = wrapPhaseAcross(static_cast<float>(wobbleWide / kTurnsPerRadian + st.lfoA[i]));
            }
            sineAcross(sineTable, st.slowAt, st, count, st.slowSine);
        }
        for (int32_t i = 0; i < count; ++i) {
            const OwnReads<V> own{static_cast<double>(st.wobble[i]), V == 6 ? st.slowSine[i] : 0.0f,
                                  kReadsSweepA ? st.sweepA[i] : 0.0f, st.sweepB[i], V == 7 ? st.lfoB[i] : 0.0};
            st.tapDelay[i] = own.tapDelay();
            st.sinePosition[i] = own.sinePosition();
        }
    }
    void advanceSweepA() {
        sweepCountA = sweepCountA + sweepStep;
        if (sweepCountA >= kSweepPeriodA) sweepCountA = sweepCountA - kSweepPeriodA;
    }
    void advanceSweepB() {
        sweepCountB = sweepStep + sweepCountB;
        if (sweepCountB >= kSweepPeriodB) sweepCountB = sweepCountB - kSweepPeriodB;
    }
    static void advance(double& phase, double step) {
        phase += step;
        if (phase >= 1.0) phase -= 1.0;
    }
    // The ones the voice reads, after each of its samples.
    void advanceRead() {
        if constexpr (kSweepA) advanceSweepA();
        if constexpr (kSweepB) advanceSweepB();
        if constexpr (kLfoA) advance(lfoPhaseA, lfoStepA);
        if constexpr (kLfoB) advance(lfoPhaseB, lfoStepB);
        wobblePhaseA += wobbleStepA;
        wobblePhaseB += wobbleStepB;
        if constexpr (kGrowl) growlPhase += growlStep;
        if (wobblePhaseA >= 1.0) wobblePhaseA -= 1.0;
        if (wobblePhaseB >= 1.0) wobblePhaseB -= 1.0;
        if constexpr (kGrowl) {
            if (growlPhase >= 1.0) growlPhase -= 1.0;
        }
    }
    // The others, one sample's step, beside a stage of the signal path whose
    // own chains leave room for them.
    void advanceUnread() {
        if constexpr (!kSweepA) advanceSweepA();
        if constexpr (!kSweepB) advanceSweepB();
        if constexpr (!kLfoA) advance(lfoPhaseA, lfoStepA);
        if constexpr (!kLfoB) advance(lfoPhaseB, lfoStepB);
        if constexpr (!kGrowl) advance(growlPhase, growlStep);
    }
};

// The three head pairs: their phases stepped sample by sample, their reads
// across the stretch. Each control update sets the steps from the pitch of
// each pair (semitones from the voice's row, the possession and the wobble
// 15.5 samples ahead, the middle of a 32-sample stretch).
template <int32_t V>
struct Heads {
    static constexpr VoiceCharacter kCharacter = kVoiceCharacters[V];
    double phase1, phase2, phase3, step1, step2, step3;
#if GRAVEMAW_HEADS_IN_LANES
    HeadPhases phases, steps;
#endif

    static Heads load(const VoiceEngine& e) {
        Heads h{e.headPhase1, e.headPhase2, e.headPhase3, e.headStep1, e.headStep2, e.headStep3
#if GRAVEMAW_HEADS_IN_LANES
                ,
                headPhasesOf(e.headPhase1, e.headPhase2, e.headPhase3),
                headPhasesOf(e.headStep1, e.headStep2, e.headStep3)
#endif
        };
        return h;
    }
    void store(VoiceEngine& e) {
#if GRAVEMAW_HEADS_IN_LANES
        storePhases(phases, phase1, phase2, phase3);
#endif
        e.headPhase1 = phase1;
        e.headPhase2 = phase2;
        e.headPhase3 = phase3;
        e.headStep1 = step1;
        e.headStep2 = step2;
        e.headStep3 = step3;
    }
    void update(float wobbleMid, float possession, float invRateRatio) {
        const float wobbleDepth = kCharacter.wobbleDepth;
        const float r1 = std::exp2(
            fused::fmaf(kCharacter.semitones1, fused::fmaf(possession, 0.77f, 0.42f), wobbleMid * wobbleDepth) /
            12.0f);
        const float r2 = std::exp2(fused::fmaf(wobbleMid, 0.37f, kCharacter.semitones2) / 12.0f);
        const float r3 = std::exp2(fused::fmaf(wobbleMid * wobbleDepth, 0.5f, kCharacter.pair3Semitones) / 12.0f);

        // A head whose delay grows by (1 - r) samples per sample plays at r.
        step1 = static_cast<double>(((1.0f - r1) * invRateRatio) / kPair1.sweep);
        step2 = static_cast<double>(((1.0f - r2) * invRateRatio) / kPair2.sweep);
        step3 = static_cast<double>((invRateRatio * (1.0f - r3)) / kPair3.sweep);
#if GRAVEMAW_HEADS_IN_LANES
        steps = headPhasesOf(step1, step2, step3);
#endif
    }
    // One sample's phases.
    void step(StretchBuffers& st, int32_t i) {
#if GRAVEMAW_HEADS_IN_LANES
        phases = stepped(phases, steps);
        st.headPhases[i] = phases;
#else
        phase1 = wrapPhase(phase1 + step1);
        phase2 = wrapPhase(phase2 + step2);
        phase3 = wrapPhase(phase3 + step3);
        st.phase1[i] = static_cast<float>(phase1);
        st.phase2[i] = static_cast<float>(phase2);
        st.phase3[i] = static_cast<float>(phase3);
#endif
    }
    // Or both at once.
    void stepToReads(StretchBuffers& st, int32_t i, double hordeDelay) {
#if GRAVEMAW_HEADS_IN_LANES
        phases = stepped(phases, steps);
        st.phases[i] = phaseLanes(phases, hordeDelay);
#else
        step(st, i);
        toReads(st, i, hordeDelay);
#endif
    }
    // The phases of sample i as the reads take them, with the horde tap's
    // delay beside them.
    static void toReads(StretchBuffers& st, int32_t i, double hordeDelay) {
#if GRAVEMAW_HEADS_IN_LANES
        st.phases[i] = phaseLanes(st.headPhases[i], hordeDelay);
#else
        st.hordeDelay[i] = static_cast<float>(hordeDelay);
#endif
    }
};

// The head pairs' reads and the voice's own, across the stretch. Nothing here
// feeds back, and every read is at least a sample behind its own write
// position, all of which the input stage has written.
template <int32_t V>
GRAVEMAW_STAGE void readHeads(StretchBuffers& st, Stretch s, const float* inputLine, const float* sineTable,
                             float rateRatio) {
    for (int32_t i = 0; i < s.count; ++i) {
        const uint32_t index = s.firstIndex + static_cast<uint32_t>(i);
#if GRAVEMAW_HEADS_IN_LANES
        const HeadReads reads = headPairs<OwnReads<V>::kTap, OwnReads<V>::kSine>(
            st.phases[i], rateRatio, st.tapDelay[i], st.sinePosition[i], sineTable, inputLine, index);
        st.shift1[i] = lane<0>(reads.shift);
        st.shift2[i] = lane<1>(reads.shift);
        st.shift3[i] = lane<2>(reads.shift);
        if constexpr (OwnReads<V>::kTap) st.voiceTap[i] = lane<3>(reads.second);
        if constexpr (OwnReads<V>::kSine) st.voiceSine[i] = lane<3>(reads.sine);
        st.hordeTap[i] = lane<3>(reads.first);
        if constexpr (V == 11) {
            // The three side by side in lanes of their own (fewer instructions
            // than the first beside the head pairs and two alone); the delays
            // as in the scalar build, lane by lane (-s * 0.22 is s * -0.22).
            constexpr VoiceCharacter c = kVoiceCharacters[V];
            const Lanes taps = readInputLanes<3>(
                inputLine, index,
                mul(splat(rateRatio), fusedMulAdd(splat(st.sweepB[i]), lanesOf(c.tapDepth, -0.22f, 0.5f, 0.0f),
                                                  lanesOf(c.tapOffset, 57300.0f, 87100.0f, 0.0f))));
            st.voiceTap[i] = lane<0>(taps);
            st.tap2[i] = lane<1>(taps);
            st.tap3[i] = lane<2>(taps);
        }
#else
        const auto tapAt = [inputLine, index](float d) { return readInput(inputLine, index, d); };
        const auto headPair = [&](float p, const HeadPair& pair) {
            const float d1 = rateRatio * fused::fmaf(p, pair.sweep, pair.offset);
            const float d2 = rateRatio * fused::fmaf(wrapPositive(p + 0.5f), pair.sweep, pair.offset);
            const float g = fused::fmaf(sineAtUnwrapped(sineTable, p + 0.25f), -0.5f, 0.5f);
            return fused::fmaf(tapAt(d1), g, tapAt(d2) * (1.0f - g));
        };
        st.shift1[i] = headPair(st.phase1[i], kPair1);
        st.shift2[i] = headPair(st.phase2[i], kPair2);
        st.shift3[i] = headPair(st.phase3[i], kPair3);
        if constexpr (OwnReads<V>::kTap) st.voiceTap[i] = tapAt(rateRatio * st.tapDelay[i]);
        if constexpr (OwnReads<V>::kSine) st.voiceSine[i] = sineAtUnwrapped(sineTable, st.sinePosition[i]);
        st.hordeTap[i] = tapAt(rateRatio * st.hordeDelay[i]);
        if constexpr (V == 11) {
            // Voice 11's other two taps (its first is its own tap above).
            st.tap2[i] = tapAt(rateRatio * fused::fmaf(-st.sweepB[i], 0.22f, 57300.0f));
            st.tap3[i] = tapAt(rateRatio * fused::fmaf(st.sweepB[i], 0.5f, 87100.0f));
        }
#endif
    }
}

// The throat's two one-poles on pair 1, and the comb fed by pair 1, sample by
// sample; the comb's delay, at least 37 samples, reaches back past the
// stretch. The throat control sweeps one pole from about 1141 Hz down to
// about 301 Hz and the other from about 4590 Hz to about 1308 Hz (at 44.1 kHz).
template <int32_t V>
struct ThroatComb {
    static constexpr float kCombFeedback = 0.62f;
    // Voices 0 and 5 drive the first one-pole into the shaper.
    static constexpr float kThroatDrive = kVoiceCharacters[V].throatDrive;
    float lowA, lowB;
    float* line;
    const float* shaperTable;
    uint32_t delay;
    float kA, kB;

    static ThroatComb load(VoiceEngine& e) {
        const uint32_t delay = static_cast<uint32_t>(
            static_cast<int32_t>(fused::fmaf(static_cast<float>(kVoiceCharacters[V].combDelay), e.rateRatio, 0.5f)));
        return {e.throatLowA, e.throatLowB, e.combLine, e.shaperTable, delay, 0.0f, 0.0f};
    }
    void store(VoiceEngine& e) const {
        e.throatLowA = lowA;
        e.throatLowB = lowB;
    }
    // Or, for voice 0 where the stretch runs in vector lanes, across the
    // stretch (its throat loop carries the rasp's one-poles too).
    static constexpr bool kShapeAcross = V == 0 && kStretchInLanes;
    GRAVEMAW_STAGE void shapeStretch(StretchBuffers& st, Stretch s) const {
        if constexpr (kShapeAcross) {
            for (int32_t i = 0; i < s.count; ++i) st.throatDriven[i] = st.throatA[i] * kThroatDrive;
            shapeAcross(shaperTable, st.throatDriven, st, s.count, st.throatShaped);
        }
    }
    void setup(float throat) {
        kA = fused::fmaf(-0.108f, throat, 0.15f);
        kB = fused::fmaf(-0.31f, throat, 0.48f);
    }
    void step(StretchBuffers& st, int32_t i, uint32_t index) {
        const float shift1 = st.shift1[i];
        lowA = fused::fmaf(shift1 - lowA, kA, lowA);
        lowB = fused::fmaf(shift1 - lowB, kB, lowB);
        st.throatA[i] = lowA;
        st.throatB[i] = lowB;
        if constexpr (kThroatDrive != 0.0f && !kShapeAcross) {
            st.throatShaped[i] = shape(shaperTable, lowA * kThroatDrive);
        }
        if constexpr (!kStretchInLanes) {
            const float combTap = line[(index - delay) & kCombMask];
            line[index & kCombMask] = fused::fmaf(combTap, kCombFeedback, shift1);
            st.combTap[i] = combTap;
        }
    }
    // The comb across the stretch where the stretch runs in vector lanes
    // (elsewhere beside the one-poles, which keeps fewer values in memory):
    // its reads reach back past the stretch, so none of them sees the
    // stretch's own writes.
    GRAVEMAW_STAGE void combStretch(StretchBuffers& st, Stretch s) const {
        if constexpr (!kStretchInLanes) return;
        float* const run = s.writeRun(line, kCombMask);
        if (s.readInOnePiece(delay, kCombMask)) {
            const float* const taps = line + ((s.firstIndex - delay) & kCombMask);
            for (int32_t i = 0; i < s.count; ++i) st.combTap[i] = taps[i];
        } else {
            for (int32_t i = 0; i < s.count; ++i) {
                st.combTap[i] = line[(s.firstIndex + static_cast<uint32_t>(i) - delay) & kCombMask];
            }
        }
        for (int32_t i = 0; i < s.count; ++i) run[i] = fused::fmaf(st.combTap[i], kCombFeedback, st.shift1[i]);
    }
};

// The values of one sample the voice's own branch of the body reads.
struct BodyInputs {
    float mono, gate, presence, growlSine;
    float shift1, shift2, shift3, throatLowA, combTap;
};

// The voice's own branch: it reworks the shared body and the stereo spread.
template <int32_t V>
inline void voiceBranch(const BodyInputs& in, [[maybe_unused]] const StretchBuffers& st, [[maybe_unused]] int32_t i,
                        [[maybe_unused]] uint32_t index, [[maybe_unused]] float horde,
                        [[maybe_unused]] const float* inputLine, const float* shaperTable,
                        [[maybe_unused]] float rateRatio, float& body, float& spread) {
    [[maybe_unused]] const auto tapAt = [inputLine, index](float d) { return readInput(inputLine, index, d); };
    [[maybe_unused]] const auto shaper = [shaperTable](float x) { return shape(shaperTable, x); };
    [[maybe_unused]] const float mono = in.mono, gate = in.gate, presence = in.presence, growlSine = in.growlSine;
    [[maybe_unused]] const float shift1 = in.shift1, shift2 = in.shift2, shift3 = in.shift3;
    [[maybe_unused]] const float throatLowA = in.throatLowA, combTap = in.combTap;
    // The gains from the voice's row, in the order its comment names them.
    [[maybe_unused]] constexpr const float* m = kVoiceCharacters[V].branch;
    if constexpr (V == 0) {
        body = body + fused::fmaf(shift3, m[0], growlSine * ((gate * m[1]) * st.throatShaped[i]));
    } else if constexpr (V == 1) {
        body = fused::fmaf(shift2, m[0], fused::fmaf(body, fused::fmaf(growlSine, m[1], m[2]), combTap * m[3]));
    } else if constexpr (V == 2) {
        const float tap = st.voiceTap[i];
        body = fused::fmaf(tap, m[0], fused::fmaf(body, fused::fmaf(growlSine, m[1], m[2]), combTap * m[3]));
    } else if constexpr (V == 3) {
        const float tap = st.voiceTap[i];
        body = body + fused::fmaf(shift2 + shift3, m[0], tap * m[1]);
        spread = fused::fmaf(shift2 - shift3, m[2], spread);
    } else if constexpr (V == 4) {
        body = fused::fmaf(presence, m[0], fused::fmaf(mono, m[1], shift2 * m[2])) + body;
    } else if constexpr (V == 5) {
        body = body + fused::fmaf(shift3, m[0], fused::fmaf(growlSine, m[1], m[2]) * st.throatShaped[i]);
    } else if constexpr (V == 6) {
        const float tap = st.voiceTap[i];
        body = body + fused::fmaf(tap, m[0], growlSine * (shift2 * m[1]));
    } else if constexpr (V == 7) {
        body = fused::fmaf(shift3, m[0], fused::fmaf(body, m[1], growlSine * fused::fmaf(combTap, m[2], shift1)));
        spread = fused::fmaf(combTap * m[3], st.voiceSine[i], spread);  // the sine at lfoPhaseB
    } else if constexpr (V == 8) {
        body = fused::fmaf(gate * m[0], shift2, fused::fmaf(throatLowA, m[1], fused::fmaf(body, m[2], mono * m[3])));
    } else if constexpr (V == 9) {
        // The tap plays the input backwards; v*v fades each pass in and out.
        const float tap = st.voiceTap[i];
        const float v = st.voiceSine[i];
        body = body + fused::fmaf(shift3, m[0], (tap * m[1]) * (v * v));
        spread = fused::fmaf(shift2, m[2], spread);
    } else if constexpr (V == 10) {
        const float tap = st.voiceTap[i];
        body = fused::fmaf(tap, m[0],
                           fused::fmaf(shift2, m[1],
                                       fused::fmaf(body, m[2], presence * fused::fmaf(growlSine, m[3], m[4]))));
    } else {
        // Three taps playing at 0.68, 1.22 and 0.5 times the speed over the
        // sweep's cycle, faded in and out by v*v.
        const float v = st.voiceSine[i];
        const float t1 = st.voiceTap[i];
        const float t2 = st.tap2[i];
        const float t3 = st.tap3[i];
        const float layer = fused::fmaf(t3, m[0], fused::fmaf(t2, m[1], t1)) * (v * v);
        body = body + fused::fmaf(fused::fmaf(horde, m[2], m[3]), layer,
                                  fused::fmaf(shift3, m[4], fused::fmaf(combTap, m[5], (growlSine * m[6]) * shift1)));
        spread = fused::fmaf(layer, m[7], spread);
    }
}

// The body of the voice, its own branch, the drive into the shaper and the
// shaper with its divide, across the stretch.
template <int32_t V>
struct BodyStage {
    const float* inputLine;
    const float* shaperTable;
    float rateRatio;
    float throat, horde, drive, driveRoot;

    // The drive and its square root follow the possession, so they stand for
    // the whole stretch.
    void setup(const Controls& c) {
        throat = c.throat;
        horde = c.horde;
        drive = fused::fmaf(c.possession, kVoiceCharacters[V].driveSlope, 1.0f);
        driveRoot = std::sqrt(drive);
    }
    void compute(StretchBuffers& st, Stretch s) const {
        for (int32_t i = 0; i < s.count; ++i) {
            const BodyInputs in{st.mono[i],   st.gate[i],   st.presence[i], st.growlSine[i], st.shift1[i],
                                st.shift2[i], st.shift3[i], st.throatA[i],  st.combTap[i]};
            const float t = throat;
            const float throatLowB = st.throatB[i];
            float body = fused::fmaf(
                in.presence, 0.48f,
                fused::fmaf(throatLowB - in.throatLowA, fused::fmaf(t, 0.6f, 0.4f),
                            fused::fmaf(in.shift1, fused::fmaf(t, -0.66f, 1.3f), (t * in.throatLowA) * 1.35f)));
            float spread = (horde * (in.shift2 - in.shift3)) * 0.29f;
            voiceBranch<V>(in, st, i, s.firstIndex + static_cast<uint32_t>(i), horde, inputLine, shaperTable,
                           rateRatio, body, spread);

            // Drive into the shaper, levelled by the square root of the drive.
            const float x = drive * fused::fmaf(horde,
                                                fused::fmaf(st.hordeTap[i], 0.35f,
                                                            fused::fmaf(in.shift2, 0.77f, in.shift3 * 0.56f)),
                                                body);
            st.driven[i] = x;
            st.spread[i] = spread;
        }
        // The shaper's table position and its sign with the divide across the
        // stretch, its table reads sample by sample.
        for (int32_t i = 0; i < s.count; ++i) {
            const ShapePosition at = shapePositionAcross(st.driven[i]);
            st.shapeIndex[i] = at.index;
            st.shapeFraction[i] = at.fraction;
        }
        for (int32_t i = 0; i < s.count; ++i) {
            st.shaped[i] = shapeMagnitude(shaperTable, {st.shapeIndex[i], st.shapeFraction[i]});
        }
        for (int32_t i = 0; i < s.count; ++i) st.shaped[i] = std::copysign(st.shaped[i], st.driven[i]) / driveRoot;
    }
};

// The crypt line: three plain taps, fed with the voice and its own smoothed
// echo, sample by sample for the two one-poles (at about 2707 Hz and 897 Hz
// at 44.1 kHz); the line's delays, at least 3648 samples, reach back past the
// stretch. Crypt raises the feedback from 0.35 to 0.96.
struct Crypt {
    float smooth1, smooth2;
    float* line;
    uint32_t delayL, delayR, delayFar;
    float feedback;

    static Crypt load(VoiceEngine& e) {
        const float r = e.rateRatio;
        return {e.cryptSmooth1,
                e.cryptSmooth2,
                e.cryptLine.data(),
                cryptTapDelay(kCryptTaps44k[0], r),
                cryptTapDelay(kCryptTaps44k[1], r),
                cryptTapDelay(kCryptTaps44k[2], r),
                0.0f};
    }
    void store(VoiceEngine& e) const {
        e.cryptSmooth1 = smooth1;
        e.cryptSmooth2 = smooth2;
    }
    void setup(float crypt) { feedback = fused::fmaf(crypt, kCryptFeedbackSpan, kCryptFeedbackFloor); }
    // The mean of sample i's taps, into the one-poles, and what each side of
    // the output takes of them.
    static void sharesOf(StretchBuffers& st, int32_t i, float tapL, float tapR, float tapFar) {
        st.cryptMean[i] = ((tapL + tapR) + tapFar) / 3.0f;
        const float far = tapFar * 0.42f;
        st.echoL[i] = fused::fmaf(tapL, 0.63f, far);
        st.echoR[i] = fused::fmaf(tapR, 0.63f, far);
    }
    // The taps across the stretch where it runs in vector lanes (elsewhere
    // beside the one-poles, which keeps fewer values in memory): they do not
    // depend on what the stretch writes.
    GRAVEMAW_STAGE void tapsStretch(StretchBuffers& st, Stretch s) const {
        if constexpr (!kStretchInLanes) return;
        if (s.readInOnePiece(delayL, kCryptMask) && s.readInOnePiece(delayR, kCryptMask) &&
            s.readInOnePiece(delayFar, kCryptMask)) {
            const float* const tapsL = line + ((s.firstIndex - delayL) & kCryptMask);
            const float* const tapsR = line + ((s.firstIndex - delayR) & kCryptMask);
            const float* const tapsFar = line + ((s.firstIndex - delayFar) & kCryptMask);
            for (int32_t i = 0; i < s.count; ++i) sharesOf(st, i, tapsL[i], tapsR[i], tapsFar[i]);
        } else {
            for (int32_t i = 0; i < s.count; ++i) {
                const uint32_t index = s.firstIndex + static_cast<uint32_t>(i);
                sharesOf(st, i, line[(index - delayL) & kCryptMask], line[(index - delayR) & kCryptMask],
                         line[(index - delayFar) & kCryptMask]);
            }
        }
    }
    // The one-poles of one sample.
    void step(StretchBuffers& st, int32_t i, uint32_t index) {
        if constexpr (!kStretchInLanes) {
            sharesOf(st, i, line[(index - delayL) & kCryptMask], line[(index - delayR) & kCryptMask],
                     line[(index - delayFar) & kCryptMask]);
        }
        smooth1 = fused::fmaf(st.cryptMean[i] - smooth1, 0.32f, smooth1);
        smooth2 = fused::fmaf(smooth1 - smooth2, 0.12f, smooth2);
        st.cryptEcho[i] = fused::fmaf(smooth1, 0.7f, smooth2 * 0.3f);
    }
    // The line fed with the voice and its smoothed echo, across the stretch.
    void write(const StretchBuffers& st, Stretch s) {
        float* const run = s.writeRun(line, kCryptMask);
        for (int32_t i = 0; i < s.count; ++i) run[i] = fused::fmaf(feedback, st.cryptEcho[i], st.shaped[i]);
    }
};

// Voice 0's rasp: a band-limited copy of the input and pair
// 1 driven hard through the shaper at twice the rate (midpoint and sample,
// each through two one-poles), then a 3600 Hz band-pass. Added after the
// crypt write, so the echo never carries it. Its level fades towards the
// switch with a one-pole at about 21 Hz (at 44.1 kHz), so that switching it
// never clicks.
struct Rasp {
    static constexpr float kLow = 0.136f;     // one-pole at about 1026 Hz
    static constexpr float kBand = 0.56f;     // less one at about 5762 Hz
    static constexpr float kSmooth = 0.46f;   // one-poles at about 4325 Hz
    static constexpr float kLevel = 0.003f;
    float level, low, band, prev, smoothA, smoothB, s1, s2;
    float bandA1, bandB0, bandA2;
    const float* shaperTable;
    float target, w, k;

    static Rasp load(const VoiceEngine& e, bool on) {
        return {e.raspLevel, e.raspLow,  e.raspBand, e.raspPrev,  e.raspSmoothA,   e.raspSmoothB,
                e.raspFilterS1, e.raspFilterS2, e.bandA1, e.bandB0, e.bandA2, e.shaperTable,
                on ? 1.0f : 0.0f, 0.0f, 0.0f};
    }
    void store(VoiceEngine& e) const {
        e.raspLevel = level;
        e.raspLow = low;
        e.raspBand = band;
        e.raspPrev = prev;
        e.raspSmoothA = smoothA;
        e.raspSmoothB = smoothB;
        e.raspFilterS1 = s1;
        e.raspFilterS2 = s2;
    }
    // The drive into the shaper grows from 5 to 39 as the possession goes
    // from a quarter to full.
    void setup(float possession) {
        w = clampUnit((possession - 0.25f) / 0.75f);
        k = fused::fmaf(w, 34.0f, 5.0f);
    }
    // The drive into the shaper at twice the rate: the midpoint between two
    // samples' bands, then the sample's own.
    float driveMid(float before, float now) const { return k * ((before + now) * 0.5f); }
    float driveAt(float now) const { return k * now; }
    // The band-limiting one-poles and the level of one sample; the band.
    static float inputOf(float mono, float shift1) { return fused::fmaf(mono, 0.65f, shift1 * 0.65f); }
    float filterInput(float x) {
        low = fused::fmaf(x - low, kLow, low);
        band = fused::fmaf((x - low) - band, kBand, band);
        level = fused::fmaf(target - level, kLevel, level);
        return band;
    }
    // The smoothing one-poles and the band-pass of one sample, from the
    // shaper's outputs at the midpoint and at the sample.
    float smoothAndFilter(float shapedMid, float shapedAt) {
        const float a1 = fused::fmaf(shapedMid - smoothA, kSmooth, smoothA);
        const float b1 = fused::fmaf(a1 - smoothB, kSmooth, smoothB);
        smoothA = fused::fmaf(shapedAt - a1, kSmooth, a1);
        smoothB = fused::fmaf(smoothA - b1, kSmooth, b1);

        // Transposed direct form II; b1 = 0 and b2 = -b0.
        const float bx = smoothB;
        const float y = fused::fmaf(bandB0, bx, s1);
        s1 = fused::fmaf(bandA1, y, s2);
        s2 = fused::fmaf(-bandB0, bx, -(y * bandA2));
        return y;
    }
    float gainOf(float gate, float atLevel) const { return fused::fmaf(gate, 0.13f, 0.13f) * (w * (w * atLevel)); }

    // Sample by sample, all in one (where the stretch does not run in vector
    // lanes, this keeps fewer values in memory).
    GRAVEMAW_STAGE void step(StretchBuffers& st, int32_t i) {
        const float now = filterInput(inputOf(st.mono[i], st.shift1[i]));
        const float mid = shape(shaperTable, driveMid(prev, now));
        prev = now;
        st.raspY[i] = smoothAndFilter(mid, shape(shaperTable, driveAt(now)));
        st.raspGain[i] = gainOf(st.gate[i], level);
    }

    // Or in passes where it does: only the one-poles and the band-pass, whose
    // outputs feed back, sample by sample, in the loops beside the throat and
    // the crypt line; the shaper and the gain across the stretch. The band
    // before the stretch stands at 0, each sample's at i + 1.
    GRAVEMAW_STAGE void inputStretch(StretchBuffers& st, Stretch s) const {
        for (int32_t i = 0; i < s.count; ++i) st.raspX[i] = inputOf(st.mono[i], st.shift1[i]);
    }
    GRAVEMAW_STAGE void stepInput(StretchBuffers& st, int32_t i) {
        st.raspBand[i + 1] = filterInput(st.raspX[i]);
        st.raspLevel[i] = level;
    }
    GRAVEMAW_STAGE void shapeStretch(StretchBuffers& st, Stretch s) {
        st.raspBand[0] = prev;
        prev = band;
        // The midpoints first, then the samples, in one run through the shaper.
        float* const mid = st.raspDriven;
        float* const at = st.raspDriven + s.count;
        for (int32_t i = 0; i < s.count; ++i) {
            mid[i] = driveMid(st.raspBand[i], st.raspBand[i + 1]);
            at[i] = driveAt(st.raspBand[i + 1]);
        }
        shapeAcross(shaperTable, st.raspDriven, st, 2 * s.count, st.raspShaped);
    }
    GRAVEMAW_STAGE void stepSmooth(StretchBuffers& st, int32_t i, int32_t count) {
        st.raspY[i] = smoothAndFilter(st.raspShaped[i], st.raspShaped[count + i]);
    }
    GRAVEMAW_STAGE void gainStretch(StretchBuffers& st, Stretch s) const {
        for (int32_t i = 0; i < s.count; ++i) st.raspGain[i] = gainOf(st.gate[i], st.raspLevel[i]);
    }
    // Added to the voice after the crypt write, across the stretch.
    void add(StretchBuffers& st, Stretch s) const {
        for (int32_t i = 0; i < s.count; ++i) st.shaped[i] = fused::fmaf(st.raspGain[i], st.raspY[i], st.shaped[i]);
    }
};

// The output mix of a stretch. With nothing of the processed signal mixed
// in, the input passes unchanged and unbounded.
GRAVEMAW_STAGE void mixOutput(const StretchBuffers& st, int32_t count, float wet, float echo, float* outL,
                             float* outR) {
    if (wet == 0.0f) {
        for (int32_t i = 0; i < count; ++i) {
            // Left first: with one buffer for both, the right value stays.
            outL[i] = st.dryL[i];
            outR[i] = st.dryR[i];
        }
        return;
    }
    for (int32_t i = 0; i < count; ++i) {
        const float L = st.dryL[i];
        const float R = st.dryR[i];
        const float shaped = st.shaped[i];
        const float spread = st.spread[i];
        const float wetL = fused::fmaf(echo, st.echoL[i], spread + shaped);
        const float wetR = fused::fmaf(echo, st.echoR[i], shaped - spread);
        const float right = limitOutput(fused::fmaf(wet, wetR - R, R));
        const float left = limitOutput(fused::fmaf(wet, wetL - L, L));
        outL[i] = left;
        outR[i] = right;
    }
}

// The input fold into the line; the modulators' phases, the head phases and
// the follower sample by sample, each of their recurrences a few operations;
// the modulators' sine reads beside them or, for a voice that reads the
// growl, across the stretch after them. Each sample is read completely before
// its outputs are written (by the output stage): the host may process in
// place.
template <int32_t V>
GRAVEMAW_STAGE void foldAndModulate(StretchBuffers& st, Stretch s, const VoiceBlock& block, int32_t start,
                                   float* inputLine, const float* sineTable, Follower& follower, Modulators<V>& mods,
                                   Heads<V>& heads) {
    const float* const inL = block.inL;
    const float* const inR = block.inR;
    float* const lineRun = s.writeRun(inputLine, kInputMask);
    for (int32_t i = 0; i < s.count; ++i) {
        const float L = inL != nullptr ? finiteOrZero(inL[start + i]) : 0.0f;
        const float R = inR != nullptr ? finiteOrZero(inR[start + i]) : L;
        st.dryL[i] = L;
        st.dryR[i] = R;
        const float mono = limitMono((L + R) * 0.5f);
        st.mono[i] = mono;
        lineRun[i] = mono;
    }
#if GRAVEMAW_HEADS_IN_LANES
    // The heads read a sample and its neighbour in one load; the one after
    // the last sample of the line is its first.
    if ((s.firstIndex & kInputMask) == 0u) inputLine[kInputLineSize] = st.mono[0];
#endif
    if constexpr (Modulators<V>::kAcross) {
        // The recurrences sample by sample: the phases and the follower.
        for (int32_t i = 0; i < s.count; ++i) {
            mods.record(st, i);
            heads.step(st, i);
            follower.step(st.mono[i], st.gate[i], st.presence[i]);
            mods.advanceRead();
        }
        // What the modulators make of the phases, across the stretch: nothing
        // here feeds back, so the samples' long chains of table reads and the
        // divide overlap.
        Modulators<V>::across(st, s.count, sineTable);
        for (int32_t i = 0; i < s.count; ++i) {
            Heads<V>::toReads(st, i, OwnReads<V>{static_cast<double>(st.wobble[i]), 0.0f, 0.0f, 0.0f, 0.0}.hordeDelay());
        }
    } else {
        for (int32_t i = 0; i < s.count; ++i) {
            const auto now = mods.now(sineTable);
            const double wobbleWide = static_cast<double>(now.wobble);
            st.growlSine[i] = now.growlSine;
            const OwnReads<V> own{wobbleWide, now.slowSine, mods.sweepCountA, mods.sweepCountB, mods.lfoPhaseB};
            st.tapDelay[i] = own.tapDelay();
            st.sinePosition[i] = own.sinePosition();
            st.sweepB[i] = mods.sweepCountB;
            heads.stepToReads(st, i, own.hordeDelay());
            follower.step(st.mono[i], st.gate[i], st.presence[i]);
            mods.advanceRead();
        }
    }
}

// The voice's loop: per control stretch, a control update, then the stages
// one after the other over the stretch's samples. The state of each stage is
// taken from the engine at the start of the block and stored back at its end.
template <int32_t V>
void runVoice(VoiceEngine& e, const VoiceBlock& block, const EngineParams& params) {
    // Control update constants: the smoothing speed and the wobble 15.5
    // samples ahead (the middle of a 32-sample stretch) follow the rate
    // (277088.47 is 2 pi * 44100).
    const float invRateRatio = e.invRateRatio;
    const float smoothK = invRateRatio * 0.06f;
    const float midQ = (invRateRatio * 15.5f) / 277088.47f;
    const double midStepA = static_cast<double>(4.1f * midQ);
    const double midStepB = static_cast<double>(10.7f * midQ);

    const float* const sineTable = e.sineTable;
    float* const inputLine = e.inputLine.data();
#if GRAVEMAW_HEADS_IN_LANES
    // The copy of the line's first sample past its end (another build of the
    // loop may have run before this one and not kept it).
    inputLine[kInputLineSize] = inputLine[0];
#endif
    Controls controls = Controls::load(e);
    Follower follower = Follower::load(e);
    Modulators<V> mods = Modulators<V>::load(e);
    Heads<V> heads = Heads<V>::load(e);
    ThroatComb<V> throatComb = ThroatComb<V>::load(e);
    BodyStage<V> body{inputLine, e.shaperTable, e.rateRatio, 0.0f, 0.0f, 0.0f, 0.0f};
    Crypt crypt = Crypt::load(e);
    Rasp rasp = Rasp::load(e, params.rasp);

    StretchBuffers st;
    uint32_t writeIndex = e.writeIndex;
    const int32_t numSamples = block.numSamples;
    for (int32_t start = 0; start < numSamples;) {
        // Control update, every 32 samples of the running write index (and once
        // more at a voice change, so the new voice's head steps apply at once).
        if ((writeIndex & 31u) == 0u || (start == 0 && block.voiceChanged)) {
            controls.update(params, smoothK);
            const float pA = static_cast<float>(mods.wobblePhaseA + midStepA);
            const float pB = static_cast<float>(mods.wobblePhaseB + midStepB);
            const float wobbleMid =
                fused::fmaf(sineAtUnwrapped(sineTable, pB), 0.4f, sineAtUnwrapped(sineTable, pA));
            heads.update(wobbleMid, controls.possession, invRateRatio);
        }
        // The samples up to the next control update.
        const int32_t untilControl = static_cast<int32_t>(32u - (writeIndex & 31u));
        const int32_t end = numSamples - start < untilControl ? numSamples : start + untilControl;
        const Stretch s{writeIndex, end - start};

        foldAndModulate<V>(st, s, block, start, inputLine, sineTable, follower, mods, heads);
        readHeads<V>(st, s, inputLine, sineTable, e.rateRatio);
        throatComb.setup(controls.throat);
        crypt.setup(controls.crypt);
        if constexpr (V == 0) rasp.setup(controls.possession);
        // The throat and the crypt line's one-poles side by side, sample by
        // sample, so that their chains overlap, with the modulators the voice
        // does not read. Where the stretch runs in vector lanes, voice 0 has
        // its rasp's input one-poles beside those modulators instead, its
        // shaper across the stretch, and the throat and the crypt line beside
        // its smoothing, whose chain is the longest (the throat's shaper after
        // that loop); elsewhere the rasp has a loop of its own.
        constexpr bool kRaspInPasses = V == 0 && kStretchInLanes;
        throatComb.combStretch(st, s);
        crypt.tapsStretch(st, s);
        if constexpr (kRaspInPasses) {
            rasp.inputStretch(st, s);
            for (int32_t i = 0; i < s.count; ++i) {
                rasp.stepInput(st, i);
                mods.advanceUnread();
            }
            rasp.shapeStretch(st, s);
            for (int32_t i = 0; i < s.count; ++i) {
                const uint32_t index = s.firstIndex + static_cast<uint32_t>(i);
                throatComb.step(st, i, index);
                rasp.stepSmooth(st, i, s.count);
                crypt.step(st, i, index);
            }
            throatComb.shapeStretch(st, s);
            rasp.gainStretch(st, s);
        } else {
            for (int32_t i = 0; i < s.count; ++i) {
                const uint32_t index = s.firstIndex + static_cast<uint32_t>(i);
                throatComb.step(st, i, index);
                crypt.step(st, i, index);
                mods.advanceUnread();
            }
            throatComb.shapeStretch(st, s);
        }
        if constexpr (V == 0 && !kRaspInPasses) {
            for (int32_t i = 0; i < s.count; ++i) rasp.step(st, i);
        }
        body.setup(controls);
        body.compute(st, s);
        crypt.write(st, s);
        if constexpr (V == 0) rasp.add(st, s);
        const float wet = params.bypass ? 0.0f : controls.possession * controls.mix;
        const float echo = kVoiceCharacters[V].cryptGain * controls.crypt;
        mixOutput(st, s.count, wet, echo, block.outL + start, block.outR + start);

        // All masks divide 2^32, so the write index wraps seamlessly.
        writeIndex = writeIndex + static_cast<uint32_t>(s.count);
        start = end;
    }

    e.writeIndex = writeIndex;
    controls.store(e);
    follower.store(e);
    mods.store(e);
    heads.store(e);
    throatComb.store(e);
    crypt.store(e);
    rasp.store(e);
}

constexpr VoiceLoop kVoiceLoops[kNumVoices] = {
    runVoice<0>, runVoice<1>, runVoice<2>, runVoice<3>, runVoice<4>,  runVoice<5>,
    runVoice<6>, runVoice<7>, runVoice<8>, runVoice<9>, runVoice<10>, runVoice<11>,
};

#if GRAVEMAW_HEADS_IN_LANES && defined(__arm__)
// 32-bit ARM's NEON arithmetic always flushes subnormals to zero and rounds to
// nearest, whatever the control register says, where the scalar arithmetic
// follows the register. The block frame asks for flush-to-zero and leaves the
// rounding as hosts keep it, to nearest; that is the case the lanes serve.
inline bool lanesFollowTheControlRegister() {
    uint32_t fpscr;
    __asm__ __volatile__("vmrs %0, fpscr" : "=r"(fpscr));
    constexpr uint32_t kFlushToZero = 1u << 24, kRoundingMode = 3u << 22;
    return (fpscr & (kFlushToZero | kRoundingMode)) == kFlushToZero;
}
#endif

}  // namespace

namespace GRAVEMAW_LOOP_NAMESPACE {
void runVoiceLoop(VoiceEngine& engine, const VoiceBlock& block, const EngineParams& params) {
#if GRAVEMAW_HEADS_IN_LANES && defined(__arm__)
    // Any other setting runs the baseline build, which computes the same
    // samples as this one would in scalar code.
    if (!lanesFollowTheControlRegister()) {
        loop_baseline::runVoiceLoop(engine, block, params);
        return;
    }
#endif
    kVoiceLoops[block.voice](engine, block, params);
}
}  // namespace GRAVEMAW_LOOP_NAMESPACE

}  // namespace gravemaw
