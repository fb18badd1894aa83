// The loop's later stages: the throat and comb, the body with the voice's
// own branch and the shaper, the crypt line, voice 0's rasp, the output mix,
// and the input fold that starts each stretch. Included only by
// voice_loop.cpp (internal linkage).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "dsp/engine_math.h"
#include "dsp/fused_multiply_add.h"
#include "dsp/voice_character.h"
#include "dsp/voice_engine.h"
#include "dsp/voice_loop_modulators.h"

namespace gravemaw {

namespace {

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
}  // namespace

}  // namespace gravemaw
