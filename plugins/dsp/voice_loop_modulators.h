// The loop's first stages: the smoothed controls, the input's follower, the
// modulators' phases and the head pairs with their reads. Included only by
// the loop's own files (internal linkage).
#pragma once

#include <cmath>
#include <cstdint>

#include "dsp/engine_math.h"
#include "dsp/fused_multiply_add.h"
#include "dsp/voice_character.h"
#include "dsp/voice_engine.h"
#include "dsp/voice_loop_stretch.h"

namespace gravemaw {

namespace {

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
        // 4.1 and 10.7 at the reference rate, the growl at its rate.
        const double iR = static_cast<double>(e.invRateRatio);
        return {e.sweepCountA,
                e.sweepCountB,
                e.lfoPhaseA,
                e.lfoPhaseB,
                e.wobblePhaseA,
                e.wobblePhaseB,
                e.growlPhase,
                e.invRateRatio,
                (17.0 * (iR / kReferenceRate)) / kTwoPi,
                (4.0 * (iR / kReferenceRate)) / kTwoPi,
                (4.1 * iR) / kTwoPiReferenceRate,
                (10.7 * iR) / kTwoPiReferenceRate,
                (iR * static_cast<double>(kVoiceCharacters[V].growlHz)) / kReferenceRate};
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

}  // namespace

}  // namespace gravemaw
