// A fixed, voice-like stereo input for the benchmarks: noise bursts over a
// gliding saw, so that every path of the engine (gate, shaper, rasp, echoes)
// does real work. Only integer arithmetic and plain float operations.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "dsp/engine_params.h"
#include "dsp/loop_variant.h"
#include "dsp/voice_engine.h"
#include "effect/parameters.h"

namespace gravemaw::bench {

struct BenchInput {
    std::vector<float> left, right;

    explicit BenchInput(int32_t frames)
        : left(static_cast<size_t>(frames)), right(static_cast<size_t>(frames)) {
        uint32_t lcg = 0x2545F491u;
        uint32_t phase = 0;
        for (int32_t i = 0; i < frames; ++i) {
            lcg = lcg * 1664525u + 1013904223u;
            phase += 12000000u + static_cast<uint32_t>(i % 44100) * 200u;
            const float noise = static_cast<float>(static_cast<int32_t>(lcg) >> 8) * 1.1920928955078125e-7f;
            const float saw = static_cast<float>(static_cast<int32_t>(phase)) * 4.656612873077393e-10f;
            const float level = (i / 4410) % 5 == 4 ? 0.05f : 0.7f;  // syllables with short pauses
            left[i] = level * (0.6f * saw + 0.3f * noise);
            right[i] = level * (0.6f * saw - 0.3f * noise);
        }
    }
};

// The effect's default settings for one voice, from its parameter table.
inline EngineParams defaultParams(int32_t voice, bool rasp) {
    EngineParams p = defaultEngineParams();
    p.voice = voice;
    p.rasp = rasp;
    return p;
}

// Makes a prepared engine run the loop build called `name` (baseline, fma,
// vfpv4); false when no build has that name or this processor cannot run it.
inline bool selectLoopByName(VoiceEngine& engine, const char* name) {
    for (LoopVariant v : {LoopVariant::Baseline, LoopVariant::Fma, LoopVariant::Vfpv4})
        if (std::strcmp(name, loopVariantName(v)) == 0) return selectLoopVariant(engine, v);
    return false;
}

}  // namespace gravemaw::bench
