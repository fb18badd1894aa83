// The LV2 plug-in's identity and port layout, shared by the binary and the
// generator of its description: the nine controls first, index for index
// with the effect's parameters, then the stereo input and output.
#pragma once

#include <cstdint>

#include "effect/gravemaw.h"

namespace lv2port {

constexpr const char* kPluginUri = "urn:hollowquill:gravemaw";

constexpr uint32_t kNumControls = gravemaw::kNumParams;
constexpr uint32_t kInputLeft = kNumControls;
constexpr uint32_t kInputRight = kNumControls + 1;
constexpr uint32_t kOutputLeft = kNumControls + 2;
constexpr uint32_t kOutputRight = kNumControls + 3;
constexpr uint32_t kNumPorts = kNumControls + 4;

struct AudioPort {
    uint32_t index;
    bool input;
    const char* symbol;
    const char* name;
};
constexpr AudioPort kAudioPorts[4] = {
    {kInputLeft, true, "in_l", "Left in"},
    {kInputRight, true, "in_r", "Right in"},
    {kOutputLeft, false, "out_l", "Left out"},
    {kOutputRight, false, "out_r", "Right out"},
};

}  // namespace lv2port
