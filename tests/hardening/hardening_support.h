// Shared pieces of the hardening tests: host audio buffers with guard
// samples (tests/support/guarded_channel.h), a loud deterministic test signal, and the reset request a host
// causes by loading an empty state chunk.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vst2/aeffect.h"
#include "testhost/test_host.h"
#include "tests/support/guarded_channel.h"

namespace hardening {

using Channel = test::GuardedChannel;

// Noise plus two sines, `amplitude` at its peaks; different per channel and
// per block.
inline void fillLoud(float* out, size_t frames, uint32_t seed, float amplitude) {
    uint32_t s = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < frames; ++i) {
        s = s * 1664525u + 1013904223u;
        const float noise = static_cast<float>(s >> 8) / 16777216.0f * 2.0f - 1.0f;
        const float t = static_cast<float>(i + seed * 977u);
        const float v = 0.5f * noise + 0.3f * std::sin(t * 0.031f) + 0.2f * std::sin(t * 0.0047f);
        out[i] = amplitude * v;
    }
}

// The shortest chunk that loads: it changes no parameter and requests a reset.
inline bool requestReset(testhost::Instance& fx) {
    static const std::vector<uint8_t> empty = {'O', 'V', 'R', 'P', 2, 0, 0, 0, 0, 0, 0, 0};
    return fx.setChunk(empty);
}

inline float bitsToFloat(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

}  // namespace hardening
