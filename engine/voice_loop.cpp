// The per-sample signal path. One instance of the loop per voice, so that
// every per-voice choice is made once per block, outside the loop; the hot
// state lives in locals for the block and is stored back at its end.
#include "engine/voice_loop.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/engine_math.h"
#include "engine/fused_multiply_add.h"
#include "engine/voice_character.h"
#include "engine/voice_engine.h"

// With AVX and FMA the three head pairs run side by side in vector lanes.
#if defined(__AVX__) && defined(__FMA__)
#define GRAVEMAW_HEADS_IN_LANES 1
#include <immintrin.h>
#else
#define GRAVEMAW_HEADS_IN_LANES 0
#endif

// On x86_64 the drive's square root and the mix levels are worked out once
// per control stretch: values kept on the stack cost nothing there, as
// instructions take them straight from memory. The ARM builds work them out
// per sample, where keeping them would cost loads and registers the signal
// path needs (the same numbers either way).
#if defined(__x86_64__)
#define GRAVEMAW_LEVELS_PER_STRETCH 1
#else
#define GRAVEMAW_LEVELS_PER_STRETCH 0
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

// Inputs beyond 2^64 in magnitude would overflow the interpolation and the
// filters; everything up to it passes unchanged.
constexpr float kMonoLimit = 18446744073709551616.0f;

// A host or an upstream effect may hand over NaN or infinity; one such sample
// would otherwise live on in every line and feedback path until a reset.
inline float finiteOrZero(float x) { return std::isfinite(x) ? x : 0.0f; }

inline float clampUnit(float x) { return x < 0.0f ? 0.0f : x > 1.0f ? 1.0f : x; }

inline float limitOutput(float x) { return x < -0.995f ? -0.995f : x > 0.995f ? 0.995f : x; }

#if GRAVEMAW_HEADS_IN_LANES
struct Shifts {
    float shift1;
    float shift2;
    float shift3;
};

// wrapPhase for the three head phases at once (lanes 0 to 2; lane 3 idles):
// x + 1 below 0, x - 1 from 1 on, and x + 0 between, which is x itself (a
// head phase is never -0: it starts at +0 and no step is -0).
inline __m256d wrapPhases(__m256d x) {
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d below0 = _mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_LT_OQ);
    const __m256d from1 = _mm256_cmp_pd(x, one, _CMP_NLT_UQ);
    return _mm256_add_pd(x, _mm256_sub_pd(_mm256_and_pd(below0, one), _mm256_and_pd(from1, one)));
}

// Two neighbouring samples, line[i] and line[i + 1], into the low half of a
// vector (the high half zeroed), and into the high half of `low`. memcpy keeps
// the float storage from being read through another type.
inline __m128 loadNeighbours(const float* line, uint32_t i) {
    double both;
    std::memcpy(&both, line + i, sizeof both);
    return _mm_castpd_ps(_mm_set_sd(both));
}
inline __m128 loadNeighboursHigh(__m128 low, const float* line, uint32_t i) {
    return _mm_loadh_pi(low, reinterpret_cast<const __m64*>(line + i));
}

// line[i] and line[i + 1] for the four indices of `index`, lane by lane.
// Every index used has its neighbour in the storage: the sine table has one
// entry more than it spans, and the input line keeps a copy of its first
// sample past its end.
struct Neighbours {
    __m128 at;
    __m128 next;
};
inline Neighbours loadNeighbours4(const float* line, __m128i index) {
    const uint32_t i0 = static_cast<uint32_t>(_mm_cvtsi128_si32(index));
    const uint32_t i1 = static_cast<uint32_t>(_mm_extract_epi32(index, 1));
    const uint32_t i2 = static_cast<uint32_t>(_mm_extract_epi32(index, 2));
    const uint32_t i3 = static_cast<uint32_t>(_mm_extract_epi32(index, 3));
    const __m128 pairs01 = loadNeighboursHigh(loadNeighbours(line, i0), line, i1);
    const __m128 pairs23 = loadNeighboursHigh(loadNeighbours(line, i2), line, i3);
    return {_mm_shuffle_ps(pairs01, pairs23, _MM_SHUFFLE(2, 0, 2, 0)),
            _mm_shuffle_ps(pairs01, pairs23, _MM_SHUFFLE(3, 1, 3, 1))};
}

// sineAt for the four phases whose table positions are y (y = p * 4096).
inline __m128 sineAt4(const float* sineTable, __m128 y) {
    const __m128i whole = _mm_cvttps_epi32(y);
    const __m128 f = _mm_sub_ps(y, _mm_cvtepi32_ps(whole));
    const Neighbours t = loadNeighbours4(sineTable, _mm_and_si128(whole, _mm_set1_epi32(4095)));
    return _mm_fmadd_ps(f, _mm_sub_ps(t.next, t.at), t.at);
}

// readInput for four delays at once: n and n + 1 behind the write position
// are neighbours in the line, the older first.
inline __m128 readInput4(const float* inputLine, uint32_t writeIndex, __m128 d) {
    const __m128i whole = _mm_cvttps_epi32(d);
    const __m128 f = _mm_sub_ps(d, _mm_cvtepi32_ps(whole));
    const __m128i older = _mm_and_si128(_mm_sub_epi32(_mm_set1_epi32(static_cast<int32_t>(writeIndex - 1u)), whole),
                                        _mm_set1_epi32(static_cast<int32_t>(kInputMask)));
    const Neighbours t = loadNeighbours4(inputLine, older);
    const __m128 a = t.next;  // n behind
    const __m128 b = t.at;    // n + 1 behind
    return _mm_fmadd_ps(f, _mm_sub_ps(b, a), a);
}

// The three head pairs of one sample, pair k in lane k - 1: each lane does
// what the scalar head pair does, operation for operation, so the results are
// the same numbers.
inline Shifts headPairs(__m256d phases, float rateRatio, const float* sineTable, const float* inputLine,
                        uint32_t writeIndex) {
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 sweep = _mm_setr_ps(kPair1.sweep, kPair2.sweep, kPair3.sweep, 0.0f);
    const __m128 offset = _mm_setr_ps(kPair1.offset, kPair2.offset, kPair3.offset, 1.0f);
    const __m128 rate = _mm_set1_ps(rateRatio);

    const __m128 p = _mm256_cvtpd_ps(phases);
    const __m128 d1 = _mm_mul_ps(rate, _mm_fmadd_ps(p, sweep, offset));
    const __m128 half = _mm_add_ps(p, _mm_set1_ps(0.5f));
    const __m128 opposite = _mm_blendv_ps(_mm_sub_ps(half, one), half, _mm_cmplt_ps(half, one));
    const __m128 d2 = _mm_mul_ps(rate, _mm_fmadd_ps(opposite, sweep, offset));

    // The gain: the sine table a quarter cycle on.
    const __m128 sine = sineAt4(sineTable, _mm_mul_ps(_mm_add_ps(p, _mm_set1_ps(0.25f)), _mm_set1_ps(4096.0f)));
    const __m128 g = _mm_fmadd_ps(sine, _mm_set1_ps(-0.5f), _mm_set1_ps(0.5f));

    const __m128 first = readInput4(inputLine, writeIndex, d1);
    const __m128 second = readInput4(inputLine, writeIndex, d2);
    const __m128 shift = _mm_fmadd_ps(first, g, _mm_mul_ps(second, _mm_sub_ps(one, g)));
    return {_mm_cvtss_f32(shift), _mm_cvtss_f32(_mm_shuffle_ps(shift, shift, 1)),
            _mm_cvtss_f32(_mm_movehl_ps(shift, shift))};
}
#endif

template <int32_t V>
void runVoice(VoiceEngine& e, const VoiceBlock& block, const EngineParams& params) {
    // The voice's row and the four values the shared path picks by voice.
    constexpr VoiceCharacter character = kVoiceCharacters[V];
    const float semitones1 = character.semitones1;
    const float semitones2 = character.semitones2;
    const double growlHz = static_cast<double>(character.growlHz);
    const float wobbleDepth = wobbleDepthFor(V);
    const float pair3Semitones = pair3SemitonesFor(V);
    const float driveSlope = driveSlopeFor(V);
    const float cryptGain = cryptGainFor(V);
    constexpr bool usesGrowl = !(V == 3 || V == 4 || V == 8 || V == 9);

    const float rateRatio = e.rateRatio;
    const float invRateRatio = e.invRateRatio;
    const uint32_t combTapDelay = static_cast<uint32_t>(
        static_cast<int32_t>(fused::fmaf(static_cast<float>(character.combDelay), rateRatio, 0.5f)));
    const uint32_t cryptDelayL = static_cast<uint32_t>(static_cast<int32_t>(7297.0f * rateRatio));
    const uint32_t cryptDelayR = static_cast<uint32_t>(static_cast<int32_t>(11003.0f * rateRatio));
    const uint32_t cryptDelayFar = static_cast<uint32_t>(static_cast<int32_t>(17431.0f * rateRatio));
    const float raspSwitch = params.rasp ? 1.0f : 0.0f;
    const bool bypass = params.bypass;

    // Control update constants: the smoothing speed and the wobble 15.5
    // samples ahead (the middle of a 32-sample segment) follow the rate.
    const float smoothK = invRateRatio * 0.06f;
    const float midQ = (invRateRatio * 15.5f) / 277088.47f;
    const double midStepA = static_cast<double>(4.1f * midQ);
    const double midStepB = static_cast<double>(10.7f * midQ);

    // Per-sample phase increments.
    const double iR = static_cast<double>(invRateRatio);
    const double lfoStepA = (17.0 * (iR / 44100.0)) / 6.283185307179586;
    const double lfoStepB = (4.0 * (iR / 44100.0)) / 6.283185307179586;
    const double wobbleStepA = (4.1 * iR) / 277088.47204661975;
    const double wobbleStepB = (10.7 * iR) / 277088.47204661975;
    const double growlStep = (iR * growlHz) / 44100.0;

    const float* const sineTable = e.sineTable;
    const float* const shaperTable = e.shaperTable;
    float* const inputLine = e.inputLine.data();
    float* const cryptLine = e.cryptLine.data();
    float* const combLine = e.combLine;
    const float bandA1 = e.bandA1;
    const float bandB0 = e.bandB0;
    const float bandA2 = e.bandA2;

    const float* const inL = block.inL;
    const float* const inR = block.inR;
    float* const outL = block.outL;
    float* const outR = block.outR;

    uint32_t writeIndex = e.writeIndex;
    double headPhase1 = e.headPhase1, headPhase2 = e.headPhase2, headPhase3 = e.headPhase3;
    double headStep1 = e.headStep1, headStep2 = e.headStep2, headStep3 = e.headStep3;
#if GRAVEMAW_HEADS_IN_LANES
    __m256d headPhases = _mm256_setr_pd(headPhase1, headPhase2, headPhase3, 0.0);
    // The copy of the line's first sample past its end (another build of the
    // loop may have run before this one and not kept it).
    inputLine[kInputLineSize] = inputLine[0];
    __m256d headSteps = _mm256_setr_pd(headStep1, headStep2, headStep3, 0.0);
#endif
    float smoothPossession = e.smoothPossession, smoothMix = e.smoothMix;
    float smoothThroat = e.smoothThroat, smoothHorde = e.smoothHorde, smoothCrypt = e.smoothCrypt;
    float throatLowA = e.throatLowA, throatLowB = e.throatLowB;
    float envelope = e.envelope;
    float inputLow = e.inputLow;
    float cryptSmooth1 = e.cryptSmooth1, cryptSmooth2 = e.cryptSmooth2;
    float raspLevel = e.raspLevel;
    float raspLow = e.raspLow, raspBand = e.raspBand, raspPrev = e.raspPrev;
    float raspSmoothA = e.raspSmoothA, raspSmoothB = e.raspSmoothB;
    float raspFilterS1 = e.raspFilterS1, raspFilterS2 = e.raspFilterS2;
    float sweepCountA = e.sweepCountA, sweepCountB = e.sweepCountB;
    double lfoPhaseA = e.lfoPhaseA, lfoPhaseB = e.lfoPhaseB;
    double wobblePhaseA = e.wobblePhaseA, wobblePhaseB = e.wobblePhaseB;
    double growlPhase = e.growlPhase;

    // The per-sample advance of the modulators that only some voices read.
    constexpr bool readsSweepA = V == 9;
    constexpr bool readsSweepB = V == 11;
    constexpr bool readsLfoA = V == 6;
    constexpr bool readsLfoB = V == 7;
    const auto advanceSweepA = [&sweepCountA, invRateRatio] {
        sweepCountA = sweepCountA + invRateRatio;
        if (sweepCountA >= 7700.0f) sweepCountA = sweepCountA - 7700.0f;
    };
    const auto advanceSweepB = [&sweepCountB, invRateRatio] {
        sweepCountB = invRateRatio + sweepCountB;
        if (sweepCountB >= 9900.0f) sweepCountB = sweepCountB - 9900.0f;
    };
    const auto advanceLfoA = [&lfoPhaseA, lfoStepA] {
        lfoPhaseA += lfoStepA;
        if (lfoPhaseA >= 1.0) lfoPhaseA -= 1.0;
    };
    const auto advanceLfoB = [&lfoPhaseB, lfoStepB] {
        lfoPhaseB += lfoStepB;
        if (lfoPhaseB >= 1.0) lfoPhaseB -= 1.0;
    };

    const auto sine = [sineTable](float p) { return sineAt(sineTable, p); };

    // The modulators of one sample that depend on the phases only: the wobble,
    // the growl sine, and voice 6's slow sine.
    struct Modulation {
        float wobble;
        float growlSine;
        float slowSine;
    };
    const auto modulation = [&] {
        Modulation m{};
        m.wobble = fused::fmaf(sineAtUnwrapped(sineTable, static_cast<float>(wobblePhaseB)), 0.4f,
                               sineAtUnwrapped(sineTable, static_cast<float>(wobblePhaseA)));
        const double wobbleWide = static_cast<double>(m.wobble);
        if constexpr (usesGrowl) {
            m.growlSine = sine(wrapPhase(static_cast<float>(growlPhase + wobbleWide / 6.2831854820251465)));
        }
        if constexpr (V == 6) {
            m.slowSine = sine(wrapPhase(static_cast<float>(wobbleWide / 6.2831854820251465 + lfoPhaseA)));
        }
        return m;
    };
    // For the phases that are never negative: every phase here starts at 0 or
    // above and only the head phases can step down, through wrapPhase; the
    // sweep counters stay in [0, 7700) and [0, 9900).
    const auto sineFrom0To2 = [sineTable](float p) { return sineAtUnwrapped(sineTable, p); };
    const auto shaper = [shaperTable](float x) { return shape(shaperTable, x); };

    const int32_t numSamples = block.numSamples;
    for (int32_t start = 0; start < numSamples;) {
        // Control update, every 32 samples of the running write index (and once
        // more at a voice change, so the new voice's head steps apply at once).
        if ((writeIndex & 31u) == 0u || (start == 0 && block.voiceChanged)) {
            smoothPossession = fused::fmaf(smoothK, params.possession - smoothPossession, smoothPossession);
            smoothMix = fused::fmaf(smoothK, params.mix - smoothMix, smoothMix);
            smoothThroat = fused::fmaf(smoothK, params.throat - smoothThroat, smoothThroat);
            smoothHorde = fused::fmaf(smoothK, params.horde - smoothHorde, smoothHorde);
            smoothCrypt = fused::fmaf(smoothK, params.crypt - smoothCrypt, smoothCrypt);

            const float pA = static_cast<float>(wobblePhaseA + midStepA);
            const float pB = static_cast<float>(wobblePhaseB + midStepB);
            const float wobbleMid = fused::fmaf(sineFrom0To2(pB), 0.4f, sineFrom0To2(pA));

            const float r1 = std::exp2(
                fused::fmaf(semitones1, fused::fmaf(smoothPossession, 0.77f, 0.42f), wobbleMid * wobbleDepth) /
                12.0f);
            const float r2 = std::exp2(fused::fmaf(wobbleMid, 0.37f, semitones2) / 12.0f);
            const float r3 = std::exp2(fused::fmaf(wobbleMid * wobbleDepth, 0.5f, pair3Semitones) / 12.0f);

            // A head whose delay grows by (1 - r) samples per sample plays at r.
            headStep1 = static_cast<double>(((1.0f - r1) * invRateRatio) / 1950.0f);
            headStep2 = static_cast<double>(((1.0f - r2) * invRateRatio) / 2430.0f);
            headStep3 = static_cast<double>((invRateRatio * (1.0f - r3)) / 3110.0f);
#if GRAVEMAW_HEADS_IN_LANES
            headSteps = _mm256_setr_pd(headStep1, headStep2, headStep3, 0.0);
#endif
        }

        // The samples up to the next control update: a stretch without calls,
        // over which the compiler keeps the state in registers and the
        // control-rate values hoisted.
        const int32_t untilControl = static_cast<int32_t>(32u - (writeIndex & 31u));
        const int32_t end = numSamples - start < untilControl ? numSamples : start + untilControl;
#if GRAVEMAW_LEVELS_PER_STRETCH
        // The drive, its square root and the mix levels follow the
        // control-rate values, so they stand for the whole stretch.
        const float drive = fused::fmaf(smoothPossession, driveSlope, 1.0f);
        const float driveRoot = std::sqrt(drive);
        const float wet = bypass ? 0.0f : smoothPossession * smoothMix;
        const float echo = cryptGain * smoothCrypt;
#endif
        Modulation mod = modulation();
        for (int32_t n = start; n < end; ++n) {
            const auto tapAt = [inputLine, writeIndex](float d) {
                return readInput(inputLine, writeIndex, d);
            };

            // Input fold. Each sample is read completely before its outputs are
            // written: the host may process in place.
            const float L = inL != nullptr ? finiteOrZero(inL[n]) : 0.0f;
            const float R = inR != nullptr ? finiteOrZero(inR[n]) : L;
            float mono = (L + R) * 0.5f;
            mono = mono > kMonoLimit ? kMonoLimit : mono < -kMonoLimit ? -kMonoLimit : mono;

            inputLine[writeIndex & kInputMask] = mono;
#if GRAVEMAW_HEADS_IN_LANES
            // The heads read a sample and its neighbour in one load; the one
            // after the last sample of the line is its first.
            if ((writeIndex & kInputMask) == 0u) inputLine[kInputLineSize] = mono;
            headPhases = wrapPhases(_mm256_add_pd(headPhases, headSteps));
            const Shifts shifts = headPairs(headPhases, rateRatio, sineTable, inputLine, writeIndex);
#endif

            const float wobble = mod.wobble;
            const double wobbleWide = static_cast<double>(wobble);
            const float growlSine = mod.growlSine;

            // Peak follower: fast attack, slow release.
            const float level = std::fabs(mono);
            const float envK = level > envelope ? 0.013f : 0.00019f;
            envelope = fused::fmaf(level - envelope, envK, envelope);
            const float gate = clampUnit(envelope * 8.0f);

#if !GRAVEMAW_HEADS_IN_LANES
            headPhase1 = wrapPhase(headPhase1 + headStep1);
            headPhase2 = wrapPhase(headPhase2 + headStep2);
            headPhase3 = wrapPhase(headPhase3 + headStep3);
#endif

            inputLow = fused::fmaf(mono - inputLow, 0.36f, inputLow);
            const float presence = mono - inputLow;

#if GRAVEMAW_HEADS_IN_LANES
            const float shift1 = shifts.shift1;
            const float shift2 = shifts.shift2;
            const float shift3 = shifts.shift3;
#else
            const auto headPair = [&](double phase, const HeadPair& pair) {
                const float p = static_cast<float>(phase);
                const float d1 = rateRatio * fused::fmaf(p, pair.sweep, pair.offset);
                const float d2 = rateRatio * fused::fmaf(wrapPositive(p + 0.5f), pair.sweep, pair.offset);
                const float g = fused::fmaf(sineFrom0To2(p + 0.25f), -0.5f, 0.5f);
                return fused::fmaf(tapAt(d1), g, tapAt(d2) * (1.0f - g));
            };
            const float shift1 = headPair(headPhase1, kPair1);
            const float shift2 = headPair(headPhase2, kPair2);
            const float shift3 = headPair(headPhase3, kPair3);
#endif

            throatLowA = fused::fmaf(shift1 - throatLowA, fused::fmaf(-0.108f, smoothThroat, 0.15f), throatLowA);
            throatLowB = fused::fmaf(shift1 - throatLowB, fused::fmaf(-0.31f, smoothThroat, 0.48f), throatLowB);

            const float combTap = combLine[(writeIndex - combTapDelay) & kCombMask];
            combLine[writeIndex & kCombMask] = fused::fmaf(combTap, 0.62f, shift1);

            const float t = smoothThroat;
            float body = fused::fmaf(
                presence, 0.48f,
                fused::fmaf(throatLowB - throatLowA, fused::fmaf(t, 0.6f, 0.4f),
                          fused::fmaf(shift1, fused::fmaf(t, -0.66f, 1.3f), (t * throatLowA) * 1.35f)));
            float spread = (smoothHorde * (shift2 - shift3)) * 0.29f;

            // The voice's own branch.
            if constexpr (V == 0) {
                body = body + fused::fmaf(shift3, 0.64f,
                                        growlSine * ((gate * 0.51f) * shaper(throatLowA * 4.0f)));
            } else if constexpr (V == 1) {
                body = fused::fmaf(shift2, 0.25f,
                                 fused::fmaf(body, fused::fmaf(growlSine, 0.72f, 0.78f), combTap * 0.66f));
            } else if constexpr (V == 2) {
                const float tap = tapAt(rateRatio * static_cast<float>(fused::fma(wobbleWide, 60.0, 4800.0)));
                body = fused::fmaf(tap, 0.45f,
                                 fused::fmaf(body, fused::fmaf(growlSine, 0.23f, 0.9f), combTap * 0.38f));
            } else if constexpr (V == 3) {
                const float tap = tapAt(rateRatio * static_cast<float>(fused::fma(wobbleWide, 190.0, 3650.0)));
                body = body + fused::fmaf(shift2 + shift3, 0.58f, tap * 0.42f);
                spread = fused::fmaf(shift2 - shift3, 0.34f, spread);
            } else if constexpr (V == 4) {
                body = fused::fmaf(presence, 0.25f, fused::fmaf(mono, 0.33f, shift2 * 0.3f)) + body;
            } else if constexpr (V == 5) {
                body = body + fused::fmaf(shift3, 1.05f,
                                        fused::fmaf(growlSine, 0.24f, 0.32f) * shaper(throatLowA * 5.0f));
            } else if constexpr (V == 6) {
                const float v = mod.slowSine;
                const float tap = tapAt(rateRatio * fused::fmaf(v, 350.0f, 470.0f));
                body = body + fused::fmaf(tap, 0.72f, growlSine * (shift2 * 0.42f));
            } else if constexpr (V == 7) {
                body = fused::fmaf(shift3, 0.55f,
                                 fused::fmaf(body, 0.48f, growlSine * fused::fmaf(combTap, 0.7f, shift1)));
                spread = fused::fmaf(combTap * 0.55f, sineFrom0To2(static_cast<float>(lfoPhaseB)), spread);
            } else if constexpr (V == 8) {
                body = fused::fmaf(gate * 0.34f, shift2,
                                 fused::fmaf(throatLowA, 0.3f, fused::fmaf(body, 0.78f, mono * 0.46f)));
            } else if constexpr (V == 9) {
                // A delay growing by 2 samples per sample plays the input backwards;
                // v*v fades each 7700-sample pass in and out.
                const float tap = tapAt(rateRatio * fused::fmaf(sweepCountA, 2.0f, 14800.0f));
                const float v = sineFrom0To2((sweepCountA * 0.5f) / 7700.0f);
                body = body + fused::fmaf(shift3, 0.67f, (tap * 0.52f) * (v * v));
                spread = fused::fmaf(shift2, 0.32f, spread);
            } else if constexpr (V == 10) {
                const float tap = tapAt(rateRatio * static_cast<float>(fused::fma(wobbleWide, 200.0, 2200.0)));
                body = fused::fmaf(tap, 0.32f,
                                 fused::fmaf(shift2, 0.5f,
                                           fused::fmaf(body, 0.62f, presence * fused::fmaf(growlSine, 0.66f, 1.9f))));
            } else {
                // Three taps playing at 0.68, 1.22 and 0.5 times the speed over a
                // 9900-sample cycle, faded in and out by v*v.
                const float v = sineFrom0To2((sweepCountB * 0.5f) / 9900.0f);
                const float t1 = tapAt(rateRatio * fused::fmaf(sweepCountB, 0.32f, 25800.0f));
                const float t2 = tapAt(rateRatio * fused::fmaf(-sweepCountB, 0.22f, 57300.0f));
                const float t3 = tapAt(rateRatio * fused::fmaf(sweepCountB, 0.5f, 87100.0f));
                const float layer = fused::fmaf(t3, 0.54f, fused::fmaf(t2, 0.76f, t1)) * (v * v);
                body = body + fused::fmaf(fused::fmaf(smoothHorde, 0.7f, 0.28f), layer,
                                        fused::fmaf(shift3, 0.36f,
                                                  fused::fmaf(combTap, 0.46f, (growlSine * 0.22f) * shift1)));
                spread = fused::fmaf(layer, 0.26f, spread);
            }

            // Drive into the shaper, levelled by the square root of the drive.
            const float hordeTap = tapAt(rateRatio * static_cast<float>(fused::fma(wobbleWide, 120.0, 4330.0)));
#if !GRAVEMAW_LEVELS_PER_STRETCH
            const float drive = fused::fmaf(smoothPossession, driveSlope, 1.0f);
            const float driveRoot = std::sqrt(drive);
#endif
            const float x =
                drive * fused::fmaf(smoothHorde, fused::fmaf(hordeTap, 0.35f, fused::fmaf(shift2, 0.77f, shift3 * 0.56f)),
                                  body);
            float shaped = shaper(x) / driveRoot;

            // The crypt line: three plain taps, fed with the voice and its own
            // smoothed echo; Crypt raises the feedback from 0.35 to 0.96.
            const float cryptTapL = cryptLine[(writeIndex - cryptDelayL) & kCryptMask];
            const float cryptTapR = cryptLine[(writeIndex - cryptDelayR) & kCryptMask];
            const float cryptTapFar = cryptLine[(writeIndex - cryptDelayFar) & kCryptMask];
            cryptSmooth1 = fused::fmaf(((cryptTapL + cryptTapR) + cryptTapFar) / 3.0f - cryptSmooth1, 0.32f,
                                     cryptSmooth1);
            cryptSmooth2 = fused::fmaf(cryptSmooth1 - cryptSmooth2, 0.12f, cryptSmooth2);
            cryptLine[writeIndex & kCryptMask] =
                fused::fmaf(fused::fmaf(smoothCrypt, 0.61f, 0.35f),
                          fused::fmaf(cryptSmooth1, 0.7f, cryptSmooth2 * 0.3f), shaped);

            if constexpr (V == 0) {
                // Rasp: a band-limited copy driven hard through the shaper at twice
                // the rate (midpoint and sample, each through two one-poles), then
                // a 3600 Hz band-pass. Added after the crypt write, so the echo
                // never carries it.
                const float s = fused::fmaf(mono, 0.65f, shift1 * 0.65f);
                raspLow = fused::fmaf(s - raspLow, 0.136f, raspLow);
                raspBand = fused::fmaf((s - raspLow) - raspBand, 0.56f, raspBand);
                const float band = raspBand;
                raspLevel = fused::fmaf(raspSwitch - raspLevel, 0.003f, raspLevel);
                const float w = clampUnit((smoothPossession - 0.25f) / 0.75f);
                const float k = fused::fmaf(w, 34.0f, 5.0f);

                const float h = k * ((raspPrev + band) * 0.5f);
                const float a1 = fused::fmaf(shaper(h) - raspSmoothA, 0.46f, raspSmoothA);
                const float b1 = fused::fmaf(a1 - raspSmoothB, 0.46f, raspSmoothB);

                const float f = k * band;
                raspPrev = band;
                raspSmoothA = fused::fmaf(shaper(f) - a1, 0.46f, a1);
                raspSmoothB = fused::fmaf(raspSmoothA - b1, 0.46f, b1);

                // Transposed direct form II; b1 = 0 and b2 = -b0.
                const float bx = raspSmoothB;
                const float y = fused::fmaf(bandB0, bx, raspFilterS1);
                raspFilterS1 = fused::fmaf(bandA1, y, raspFilterS2);
                raspFilterS2 = fused::fmaf(-bandB0, bx, -(y * bandA2));

                shaped = fused::fmaf(fused::fmaf(gate, 0.13f, 0.13f) * (w * (w * raspLevel)), y, shaped);
            }

            // With nothing of the processed signal mixed in, the input passes
            // unchanged and unbounded.
#if !GRAVEMAW_LEVELS_PER_STRETCH
            const float wet = bypass ? 0.0f : smoothPossession * smoothMix;
#endif
            float left = L;
            float right = R;
            if (wet != 0.0f) {
#if !GRAVEMAW_LEVELS_PER_STRETCH
                const float echo = cryptGain * smoothCrypt;
#endif
                const float wetL =
                    fused::fmaf(echo, fused::fmaf(cryptTapL, 0.63f, cryptTapFar * 0.42f), spread + shaped);
                const float wetR =
                    fused::fmaf(echo, fused::fmaf(cryptTapR, 0.63f, cryptTapFar * 0.42f), shaped - spread);
                right = limitOutput(fused::fmaf(wet, wetR - R, R));
                left = limitOutput(fused::fmaf(wet, wetL - L, L));
            }
            // Left first: with one buffer for both, the right value stays.
            outL[n] = left;
            outR[n] = right;

            // Advance. All masks divide 2^32, so the write index wraps seamlessly.
            writeIndex = writeIndex + 1u;
            if constexpr (readsSweepA) advanceSweepA();
            if constexpr (readsSweepB) advanceSweepB();
            if constexpr (readsLfoA) advanceLfoA();
            if constexpr (readsLfoB) advanceLfoB();
            wobblePhaseA += wobbleStepA;
            wobblePhaseB += wobbleStepB;
            if constexpr (usesGrowl) growlPhase += growlStep;
            if (wobblePhaseA >= 1.0) wobblePhaseA -= 1.0;
            if (wobblePhaseB >= 1.0) wobblePhaseB -= 1.0;
            if constexpr (usesGrowl) {
                if (growlPhase >= 1.0) growlPhase -= 1.0;
            }
            // The next sample's modulators (past the segment's last sample the
            // value is not used): they depend on the phases alone, so they can
            // be worked out while this sample's signal path completes.
            mod = modulation();
        }
        // The modulators this voice does not read run on here, step for step
        // as they would above, so that they stand where they should when
        // another voice takes over; they take no registers from the signal path.
        for (int32_t n = start; n < end; ++n) {
            if constexpr (!readsSweepA) advanceSweepA();
            if constexpr (!readsSweepB) advanceSweepB();
            if constexpr (!readsLfoA) advanceLfoA();
            if constexpr (!readsLfoB) advanceLfoB();
            if constexpr (!usesGrowl) {
                growlPhase += growlStep;
                if (growlPhase >= 1.0) growlPhase -= 1.0;
            }
        }
        start = end;
    }

#if GRAVEMAW_HEADS_IN_LANES
    alignas(32) double phases[4];
    _mm256_store_pd(phases, headPhases);
    headPhase1 = phases[0];
    headPhase2 = phases[1];
    headPhase3 = phases[2];
#endif
    e.writeIndex = writeIndex;
    e.headPhase1 = headPhase1;
    e.headPhase2 = headPhase2;
    e.headPhase3 = headPhase3;
    e.headStep1 = headStep1;
    e.headStep2 = headStep2;
    e.headStep3 = headStep3;
    e.smoothPossession = smoothPossession;
    e.smoothMix = smoothMix;
    e.smoothThroat = smoothThroat;
    e.smoothHorde = smoothHorde;
    e.smoothCrypt = smoothCrypt;
    e.throatLowA = throatLowA;
    e.throatLowB = throatLowB;
    e.envelope = envelope;
    e.inputLow = inputLow;
    e.cryptSmooth1 = cryptSmooth1;
    e.cryptSmooth2 = cryptSmooth2;
    e.raspLevel = raspLevel;
    e.raspLow = raspLow;
    e.raspBand = raspBand;
    e.raspPrev = raspPrev;
    e.raspSmoothA = raspSmoothA;
    e.raspSmoothB = raspSmoothB;
    e.raspFilterS1 = raspFilterS1;
    e.raspFilterS2 = raspFilterS2;
    e.sweepCountA = sweepCountA;
    e.sweepCountB = sweepCountB;
    e.lfoPhaseA = lfoPhaseA;
    e.lfoPhaseB = lfoPhaseB;
    e.wobblePhaseA = wobblePhaseA;
    e.wobblePhaseB = wobblePhaseB;
    e.growlPhase = growlPhase;
}

constexpr VoiceLoop kVoiceLoops[kNumVoices] = {
    runVoice<0>, runVoice<1>, runVoice<2>, runVoice<3>, runVoice<4>,  runVoice<5>,
    runVoice<6>, runVoice<7>, runVoice<8>, runVoice<9>, runVoice<10>, runVoice<11>,
};

}  // namespace

namespace GRAVEMAW_LOOP_NAMESPACE {
void runVoiceLoop(VoiceEngine& engine, const VoiceBlock& block, const EngineParams& params) {
    kVoiceLoops[block.voice](engine, block, params);
}
}  // namespace GRAVEMAW_LOOP_NAMESPACE

}  // namespace gravemaw
