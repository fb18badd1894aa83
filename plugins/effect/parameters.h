// The effect's parameter table as numbers: the host indices, each
// parameter's default in its plain units, and how a set of plain values
// becomes the engine's per-block input. Knows no framework, so the engine's
// tests and the benchmarks take the defaults from here too.
#pragma once

#include <cmath>
#include <cstdint>

#include "dsp/engine_params.h"

namespace gravemaw {

// Host parameter indices, in declaration order.
enum Param : int32_t {
    kOutput = 0,
    kVoice,
    kPossession,
    kMix,
    kThroat,
    kHorde,
    kCrypt,
    kRasp,
    kBypass,
    kNumParams
};

// Plain defaults, index for index: percent, voice index, 0 or 1.
constexpr float kParamDefaults[kNumParams] = {100.0f, 0.0f, 85.0f, 95.0f, 60.0f, 46.0f, 33.0f, 1.0f, 0.0f};

// The engine's input for these plain values (Output is applied after the
// engine, so it is not part of it).
inline EngineParams engineParams(const float (&plain)[kNumParams]) {
    constexpr float kPercent = 0.01f;
    EngineParams p;
    p.possession = plain[kPossession] * kPercent;
    p.mix = plain[kMix] * kPercent;
    p.throat = plain[kThroat] * kPercent;
    p.horde = plain[kHorde] * kPercent;
    p.crypt = plain[kCrypt] * kPercent;
    p.voice = static_cast<int32_t>(lroundf(plain[kVoice]));
    p.rasp = plain[kRasp] >= 0.5f;
    p.bypass = plain[kBypass] >= 0.5f;
    return p;
}

// The engine's input at the effect's defaults.
inline EngineParams defaultEngineParams() { return engineParams(kParamDefaults); }

}  // namespace gravemaw
