// The LV2 plug-ins' identities and port layouts, shared by the binary and the
// generator of their description. Each plug-in has its controls first, index
// for index with its effect's parameters, then the stereo input and output.
#pragma once

#include <array>
#include <cstdint>

#include "effect/gate_effect.h"
#include "effect/gravemaw.h"

namespace lv2port {

struct AudioPort {
    uint32_t index;
    bool input;
    const char* symbol;
    const char* name;
};

// The four audio ports after a plug-in's controls, the same in every plug-in
// of the bundle, so that one plug-in's outputs take the next one's inputs by
// symbol.
template <uint32_t NumControls>
struct PortLayout {
    static constexpr uint32_t kNumControls = NumControls;
    static constexpr uint32_t kInputLeft = NumControls;
    static constexpr uint32_t kInputRight = NumControls + 1;
    static constexpr uint32_t kOutputLeft = NumControls + 2;
    static constexpr uint32_t kOutputRight = NumControls + 3;
    static constexpr uint32_t kNumPorts = NumControls + 4;
    static constexpr std::array<AudioPort, 4> kAudioPorts = {{
        {kInputLeft, true, "in_l", "Left in"},
        {kInputRight, true, "in_r", "Right in"},
        {kOutputLeft, false, "out_l", "Left out"},
        {kOutputRight, false, "out_r", "Right out"},
    }};
};

// Gravemaw, the effect.
constexpr const char* kPluginUri = "urn:hollowquill:gravemaw";
using EffectPorts = PortLayout<gravemaw::kNumParams>;
constexpr uint32_t kNumControls = EffectPorts::kNumControls;
constexpr uint32_t kInputLeft = EffectPorts::kInputLeft;
constexpr uint32_t kInputRight = EffectPorts::kInputRight;
constexpr uint32_t kOutputLeft = EffectPorts::kOutputLeft;
constexpr uint32_t kOutputRight = EffectPorts::kOutputRight;
constexpr uint32_t kNumPorts = EffectPorts::kNumPorts;
constexpr const std::array<AudioPort, 4>& kAudioPorts = EffectPorts::kAudioPorts;

// Gravemaw Gate, the noise gate that runs in front of it.
struct gate : PortLayout<gravemaw::kNumGateParams> {
    static constexpr const char* kUri = "urn:hollowquill:gravemaw:gate";
};

constexpr uint32_t kMostControls = kNumControls > gate::kNumControls ? kNumControls : gate::kNumControls;

}  // namespace lv2port
