#include "dsp/voice_engine.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "dsp/engine_math.h"
#include "dsp/loop_variant.h"
#include "dsp/voice_character.h"
#include "dsp/voice_loop.h"

namespace gravemaw {

namespace {

// The rasp stage's seven floats, raspLow .. raspFilterS2, laid out together.
static_assert(offsetof(VoiceEngine, raspFilterS2) - offsetof(VoiceEngine, raspLow) ==
                  6 * sizeof(float),
              "the rasp stage must stay seven contiguous floats");

void clearRaspStage(VoiceEngine& e) {
    e.raspLow = 0.0f;
    e.raspBand = 0.0f;
    e.raspPrev = 0.0f;
    e.raspSmoothA = 0.0f;
    e.raspSmoothB = 0.0f;
    e.raspFilterS1 = 0.0f;
    e.raspFilterS2 = 0.0f;
}

}  // namespace

// The record owns its two lines, so it is set up field by field.
VoiceEngine::VoiceEngine() {
    std::memset(combLine, 0, sizeof(combLine));
    std::memset(sineTable, 0, sizeof(sineTable));
    std::memset(shaperTable, 0, sizeof(shaperTable));
    rateRatio = 1.0f;
    bandA1 = 0.0f;
    bandB0 = 0.0f;
    bandA2 = 0.0f;
    invRateRatio = 0.0f;
    voiceLoop = loop_baseline::runVoiceLoop;
    resetEngine();
}

bool VoiceEngine::prepareEngine(double sampleRate) {
    // A host may pass NaN through its sample-rate request; nothing sensible
    // follows from it, so it counts as the default rate.
    rateRatio = static_cast<float>(engineRateRatio(sampleRate));
    invRateRatio = 1.0f / rateRatio;
    // The processor is asked here, never on the audio path.
    voiceLoop = voiceLoopOf(bestLoopVariant());

    if (!inputLine.resize(kInputLineSize) || !cryptLine.resize(kCryptLineSize)) {
        // Unprepared again: the loop returns at once until a prepare succeeds.
        inputLine.release();
        cryptLine.release();
        return false;
    }

    for (int i = 0; i <= kTableSize; ++i) {
        const float x = static_cast<float>(i);
        sineTable[i] = std::sin((x * 6.2831855f) * 0.00024414063f);
        shaperTable[i] = std::tanh(x / 512.0f);
    }

    // Band-pass at 3600 Hz of the clamped rate, quality 0.9.
    const float w = kTwoPi3600Hz / (rateRatio * static_cast<float>(kReferenceRate));
    const float alpha = std::sin(w) / 1.8f;
    bandB0 = alpha / (1.0f + alpha);
    bandA2 = (1.0f - alpha) / (1.0f + alpha);
    bandA1 = (std::cos(w) + std::cos(w)) / (1.0f + alpha);

    resetEngine();
    return true;
}

void VoiceEngine::resetEngine() {
    // The three head pairs start a third of a cycle apart.
    headPhase1 = 0.0;
    headPhase2 = 0.33;
    headPhase3 = 0.66;
    writeIndex = 0;
    currentVoice = -1;
    headStep1 = headStep2 = headStep3 = 0.0;
    smoothPossession = smoothMix = smoothThroat = smoothHorde = smoothCrypt = 0.0f;
    throatLowA = throatLowB = 0.0f;
    envelope = 0.0f;
    inputLow = 0.0f;
    cryptSmooth1 = cryptSmooth2 = 0.0f;
    raspLevel = 1.0f;  // the Rasp switch's default position is on
    clearRaspStage(*this);
    sweepCountA = sweepCountB = 0.0f;
    lfoPhaseA = lfoPhaseB = 0.0;
    wobblePhaseA = wobblePhaseB = 0.0;
    growlPhase = 0.0;
    std::memset(combLine, 0, sizeof(combLine));
    inputLine.clear();
    cryptLine.clear();
}

void VoiceEngine::processEngine(const float* inL, const float* inR, float* outL, float* outR,
                                int32_t numSamples, const EngineParams& params) {
    if (outL == nullptr || outR == nullptr) return;
    if (!isPrepared()) return;

    const int32_t voice = params.voice < 0 ? 0 : params.voice > kNumVoices - 1 ? kNumVoices - 1
                                                                               : params.voice;
    if (currentVoice < 0) {
        // First block since prepare or reset: no fade-in from zero.
        smoothPossession = params.possession;
        smoothMix = params.mix;
        smoothThroat = params.throat;
        smoothHorde = params.horde;
        smoothCrypt = params.crypt;
    }
    const bool voiceChanged = voice != currentVoice;
    if (voiceChanged) {
        std::memset(combLine, 0, sizeof(combLine));
        currentVoice = voice;
        clearRaspStage(*this);
    }
    if (numSamples < 1) return;

    const VoiceBlock block{inL, inR, outL, outR, numSamples, voice, voiceChanged};
    voiceLoop(*this, block, params);
}

}  // namespace gravemaw
