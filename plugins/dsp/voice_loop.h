// The per-sample loop of the engine, kept in a translation unit of its own so
// that it can be compiled for more than one instruction set. The block set-up
// (early exits, voice change) is done by processEngine before it gets here.
#pragma once

#include <cstdint>

#include "dsp/engine_params.h"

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

using VoiceLoop = void (*)(VoiceEngine& engine, const VoiceBlock& block, const EngineParams& params);

// One build of voice_loop.cpp per instruction set, each in its own namespace
// (dsp/CMakeLists.txt); loop_variant.cpp picks one at prepare time. Only
// the ones this target builds are defined.
namespace loop_baseline {
void runVoiceLoop(VoiceEngine& engine, const VoiceBlock& block, const EngineParams& params);
}
namespace loop_fma {  // x86_64 with FMA and AVX
void runVoiceLoop(VoiceEngine& engine, const VoiceBlock& block, const EngineParams& params);
}
namespace loop_vfpv4 {  // 32-bit ARM with VFPv4 and NEON
void runVoiceLoop(VoiceEngine& engine, const VoiceBlock& block, const EngineParams& params);
}

}  // namespace gravemaw
