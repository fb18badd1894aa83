// The signal path. One instance of the loop per voice, so that every
// per-voice choice is made once per block, outside the loop. Each control
// stretch of up to 32 samples runs through the stages one after the other:
// a stage with feedback of its own (a one-pole, the phases) goes sample by
// sample, one without across the stretch, where the compiler can put it in
// vector lanes; every sample goes through the same operations in the same
// order either way. Each stage's state lives in its struct for the block and
// is stored back at its end.
#include "dsp/voice_loop.h"

#include <cstdint>

#include "dsp/engine_math.h"
#include "dsp/fused_multiply_add.h"
#include "dsp/voice_character.h"
#include "dsp/voice_engine.h"
#include "dsp/voice_loop_stages.h"

// The namespace of this build of the loop; the baseline build is the default.
#ifndef GRAVEMAW_LOOP_NAMESPACE
#define GRAVEMAW_LOOP_NAMESPACE loop_baseline
#endif

namespace gravemaw {

namespace {

// The voice's loop: per control stretch, a control update, then the stages
// one after the other over the stretch's samples. The state of each stage is
// taken from the engine at the start of the block and stored back at its end.
template <int32_t V>
void runVoice(VoiceEngine& e, const VoiceBlock& block, const EngineParams& params) {
    // Control update constants: the smoothing speed and the wobble 15.5
    // samples ahead (the middle of a 32-sample stretch) follow the rate.
    const float invRateRatio = e.invRateRatio;
    const float smoothK = invRateRatio * 0.06f;
    const float midQ = (invRateRatio * 15.5f) / kTwoPiReferenceRateF;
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
