// Which build of the per-sample loop an engine runs. Every variant computes
// the same samples bit for bit; they differ only in the instructions used for
// the fused multiply-adds. prepareEngine stores the best one the processor
// supports, so the audio path never looks at the processor again.
#pragma once

#include <cstdint>

#include "dsp/voice_loop.h"

namespace gravemaw {

enum class LoopVariant : int32_t {
    Baseline,  // the target's baseline instruction set
    Fma,       // x86_64: FMA and AVX, with the operating system saving AVX state
    Vfpv4,     // 32-bit ARM: VFPv4 and NEON, as the kernel reports them
};

struct VoiceEngine;

const char* loopVariantName(LoopVariant variant);

// Built for this target and runnable on this processor.
bool loopVariantSupported(LoopVariant variant);

// The fastest supported variant. Asks the processor (or, on 32-bit ARM, the
// kernel) each time it is called: prepare time only.
LoopVariant bestLoopVariant();

// The loop of a variant; null when this target does not build it.
VoiceLoop voiceLoopOf(LoopVariant variant);

// Which variant an engine runs.
LoopVariant loopVariantOf(const VoiceEngine& engine);

// Makes a prepared engine run `variant` until its next prepare; false (and
// nothing changed) when the variant is not supported here. For tests and
// benchmarks: prepareEngine already picks the best one.
bool selectLoopVariant(VoiceEngine& engine, LoopVariant variant);

}  // namespace gravemaw
