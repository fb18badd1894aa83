// Gravemaw's process operation: one parameter snapshot per block, the engine
// over the block, then the Output level.
#include <cmath>

#include "effect/gravemaw.h"

namespace gravemaw {

EngineParams Gravemaw::snapshot() const {
    float plain[kNumParams];
    for (int32_t i = 0; i < kNumParams; ++i) plain[i] = plainValue(i);
    return engineParams(plain);
}

void Gravemaw::process(ovra::ProcessContext& ctx) {
    const EngineParams params = snapshot();

    // A host without an input array gives silence; one input feeds both sides.
    float* inL = ctx.inputs != nullptr ? ctx.inputs[0] : nullptr;
    float* inR = ctx.inputs != nullptr && ctx.numInputs >= 2 ? ctx.inputs[1] : inL;
    float* outL = ctx.outputs[0];
    float* outR = ctx.numOutputs >= 2 ? ctx.outputs[1] : outL;

    engine.processEngine(inL, inR, outL, outR, ctx.numSamples, params);

    const float gain = plainValue(kOutput) * 0.01f;
    if (gain == 1.0f || ctx.numSamples < 1) return;
    // The host may pass the same buffer for both outputs: scale it once.
    for (int32_t i = 0; i < ctx.numSamples; ++i) {
        if (outL != nullptr) outL[i] *= gain;
        if (outR != nullptr && outR != outL) outR[i] *= gain;
    }
}

}  // namespace gravemaw
