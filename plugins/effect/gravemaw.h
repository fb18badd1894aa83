// The effect: identity, the nine parameters, and the voice engine they drive.
#pragma once

#include "effect/parameters.h"
#include "dsp/voice_engine.h"
#include "framework/plugin.h"

namespace gravemaw {

constexpr int32_t kUniqueId = 0x4871476D;  // 'HqGm'

class Gravemaw final : public ovra::Plugin {
public:
    Gravemaw();
    ~Gravemaw() override;

    bool prepare(double sampleRate, int32_t maxBlockSize) override;
    void reset() override;
    void process(ovra::ProcessContext& context) override;

    // The block's parameter snapshot, read once from the value cells.
    EngineParams snapshot() const;

    VoiceEngine engine;
};

}  // namespace gravemaw
