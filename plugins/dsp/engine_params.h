// The engine's per-block input: one snapshot of the effect's parameters.
#pragma once

#include <cstdint>

namespace gravemaw {

struct EngineParams {
    float possession = 0.0f;  // 0..1
    float mix = 0.0f;         // 0..1
    float throat = 0.0f;      // 0..1
    float horde = 0.0f;       // 0..1
    float crypt = 0.0f;       // 0..1
    int32_t voice = 0;        // clamped to 0..11 by the engine
    bool rasp = true;
    bool bypass = false;
};

}  // namespace gravemaw
