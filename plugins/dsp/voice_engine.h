// The signal engine: one plain state record with prepare (derive constants,
// size the lines), reset (clear signal state) and the per-sample loop.
// Knows nothing of hosts or of the plug-in framework.
#pragma once

#include <cstdint>

#include "dsp/engine_params.h"
#include "dsp/sample_line.h"
#include "dsp/voice_loop.h"

namespace gravemaw {

constexpr uint32_t kInputLineSize = 1u << 19;
constexpr uint32_t kInputMask = kInputLineSize - 1;
constexpr uint32_t kCryptLineSize = 1u << 17;
constexpr uint32_t kCryptMask = kCryptLineSize - 1;
// The crypt line's three taps (samples at 44100 Hz, scaled by the rate
// ratio and cut to whole samples) and its feedback, from the floor at Crypt
// 0 to floor + span at Crypt 1. The ring-out rule reads them too.
constexpr float kCryptTaps44k[3] = {7297.0f, 11003.0f, 17431.0f};
constexpr float kCryptFeedbackFloor = 0.35f;
constexpr float kCryptFeedbackSpan = 0.61f;
inline uint32_t cryptTapDelay(float taps44k, float rateRatio) {
    return static_cast<uint32_t>(static_cast<int32_t>(taps44k * rateRatio));
}
// The clamped rate over 44100 Hz that prepareEngine derives from a rate.
inline double engineRateRatio(double sampleRate) {
    if (sampleRate != sampleRate) sampleRate = 44100.0;
    if (sampleRate < 22050.0) return 0.5;
    return (sampleRate < 192000.0 ? sampleRate : 192000.0) / 44100.0;
}
constexpr uint32_t kCombLineSize = 1u << 11;
constexpr uint32_t kCombMask = kCombLineSize - 1;
constexpr int kTableSize = 4096;  // plus the closing point

struct VoiceEngine {
    // Signal storage.
    SampleLine inputLine;                 // mono input history, 2^19 samples
    SampleLine cryptLine;                 // crypt echo line, 2^17 samples
    float combLine[kCombLineSize];

    // Prepared constants: only prepareEngine writes them.
    float sineTable[kTableSize + 1];      // sin(2*pi*i/4096)
    float shaperTable[kTableSize + 1];    // tanh(i/512), inputs 0..8
    float rateRatio;                      // clamped rate / 44100
    float bandA1;                         // 2*cos(w)/(1+alpha)
    float bandB0;                         // alpha/(1+alpha); b2 = -b0, b1 = 0
    float bandA2;                         // (1-alpha)/(1+alpha)
    float invRateRatio;
    VoiceLoop voiceLoop;                  // the loop build for this processor

    // Signal state: resetEngine clears all of it.
    uint32_t writeIndex;                  // write position of all three lines
    int32_t currentVoice;                 // -1: no block since prepare or reset
    double headPhase1, headPhase2, headPhase3;
    double headStep1, headStep2, headStep3;
    float smoothPossession, smoothMix, smoothThroat, smoothHorde, smoothCrypt;
    float throatLowA, throatLowB;
    float envelope;
    float inputLow;
    float cryptSmooth1, cryptSmooth2;
    float raspLevel;
    // The rasp stage: seven contiguous floats, cleared together on a voice change.
    float raspLow, raspBand, raspPrev, raspSmoothA, raspSmoothB, raspFilterS1, raspFilterS2;
    float sweepCountA;                    // 44100 Hz samples, wraps at 7700 (voice 9)
    float sweepCountB;                    // wraps at 9900 (voice 11)
    double lfoPhaseA, lfoPhaseB;
    double wobblePhaseA, wobblePhaseB;
    double growlPhase;

    // Values as reset leaves them, no storage, rate ratio 1, constants 0.
    VoiceEngine();
    VoiceEngine(const VoiceEngine&) = delete;
    VoiceEngine& operator=(const VoiceEngine&) = delete;

    // Any thread outside processing. Allocates the lines the first time; false
    // when they cannot be had (the engine then stays unprepared).
    bool prepareEngine(double sampleRate);
    // Never allocates.
    void resetEngine();
    // Audio thread. Inputs may be null; outL may equal outR.
    void processEngine(const float* inL, const float* inR, float* outL, float* outR,
                       int32_t numSamples, const EngineParams& params);

    bool isPrepared() const { return !inputLine.empty() && !cryptLine.empty(); }
};

}  // namespace gravemaw
