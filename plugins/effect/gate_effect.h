// The gate as an effect on the framework: identity, its five parameters and
// the noise gate they drive. A plug-in of its own beside Gravemaw, for the
// hosts that run it in front of the voice.
#pragma once

#include "dsp/noise_gate.h"
#include "framework/plugin.h"

namespace gravemaw {

// Host parameter indices, in declaration order.
enum GateParam : int32_t {
    kGateEnabled = 0,
    kGateThreshold,
    kGateHysteresis,
    kGateHold,
    kGateRelease,
    kNumGateParams
};

constexpr int32_t kGateUniqueId = 0x48714767;  // 'HqGg'

class GateEffect final : public ovra::Plugin {
public:
    GateEffect();

    bool prepare(double sampleRate, int32_t maxBlockSize) override;
    void reset() override;
    void process(ovra::ProcessContext& context) override;

    // The block's settings, read once from the value cells.
    GateSettings snapshot() const;

    NoiseGate gate;
};

}  // namespace gravemaw
