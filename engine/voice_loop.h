// The per-sample loop of the engine, kept in a translation unit of its own so
// that it can be compiled for more than one instruction set. The block set-up
// (early exits, voice change) is done by processEngine before it gets here.
#pragma once

#include <cstdint>

#include "engine/engine_params.h"

namespace gravemaw {

struct VoiceEngine;

// What processEngine hands the loop for one block of at least one sample.
struct VoiceBlock {
    const float* inL;  // may be null: silence
    const float* inR;  // may be null: a copy of the left sample
    float* outL;
    float* outR;       // may equal outL
    int32_t numSamples;
    int32_t voice;     // already clamped to 0..11
    bool voiceChanged; // the first sample runs an extra control update
};

void runVoiceLoop(VoiceEngine& engine, const VoiceBlock& block, const EngineParams& params);

}  // namespace gravemaw
