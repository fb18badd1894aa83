#include "effect/gate_effect.h"

namespace gravemaw {

GateEffect::GateEffect() {
    ovra::Descriptor& id = describe();
    id.name = "Gravemaw Gate";
    id.vendor = "Hollowquill";
    id.uniqueId = kGateUniqueId;
    id.version = 1000;

    using ovra::makeContinuousParameter;
    addParameter(ovra::makeToggleParameter("enabled", "Enabled", 0.0f));
    const GateSettings defaults;
    addParameter(makeContinuousParameter("threshold", "Threshold", "dB", -80.0f, 0.0f, defaults.thresholdDb, 1));
    addParameter(makeContinuousParameter("hysteresis", "Hysteresis", "dB", 0.0f, 20.0f, defaults.hysteresisDb, 1));
    addParameter(makeContinuousParameter("hold", "Hold", "ms", 0.0f, 1000.0f, defaults.holdMs, 0));
    addParameter(makeContinuousParameter("release", "Release", "ms", 10.0f, 2000.0f, defaults.releaseMs, 0));
}

bool GateEffect::prepare(double rate, int32_t) {
    gate.prepare(rate);
    return true;
}

void GateEffect::reset() {
    gate.set(snapshot());
    gate.reset();
}

GateSettings GateEffect::snapshot() const {
    GateSettings s;
    s.enabled = plainValue(kGateEnabled) >= 0.5f;
    s.thresholdDb = plainValue(kGateThreshold);
    s.hysteresisDb = plainValue(kGateHysteresis);
    s.holdMs = plainValue(kGateHold);
    s.releaseMs = plainValue(kGateRelease);
    return s;
}

void GateEffect::process(ovra::ProcessContext& ctx) {
    gate.set(snapshot());
    // A host without an input array gives silence; one input feeds both sides.
    const float* inL = ctx.inputs != nullptr ? ctx.inputs[0] : nullptr;
    const float* inR = ctx.inputs != nullptr && ctx.numInputs >= 2 ? ctx.inputs[1] : inL;
    float* outL = ctx.outputs[0];
    float* outR = ctx.numOutputs >= 2 ? ctx.outputs[1] : outL;
    if (outL == nullptr) outL = outR;
    if (outR == nullptr) outR = outL;
    if (outL == nullptr) return;
    gate.process(inL, inR, outL, outR, ctx.numSamples);
}

}  // namespace gravemaw
