// The stretch between two control updates: the values one stage hands the
// next, where a stretch lies in the lines, and the reads a voice makes of its
// own. Included only by the loop's own files (internal linkage).
#pragma once

#include <cstdint>

#include "dsp/fused_multiply_add.h"
#include "dsp/voice_character.h"
#include "dsp/voice_loop_lanes.h"

namespace gravemaw {

namespace {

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
}  // namespace

}  // namespace gravemaw
