// Shared pieces of the hardening tests: host audio buffers with guard
// samples, a loud deterministic test signal, and the reset request a host
// causes by loading an empty state chunk.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vst2/aeffect.h"
#include "testhost/test_host.h"

namespace hardening {

// One channel buffer with guard samples before and after it. The guard is a
// NaN pattern no computation produces, so a stray write shows.
class Channel {
public:
    static constexpr size_t kGuard = 64;
    explicit Channel(size_t frames, float fill = 0.0f) : frames_(frames), data_(frames + 2 * kGuard) {
        for (size_t i = 0; i < kGuard; ++i) data_[i] = data_[kGuard + frames + i] = guard();
        for (size_t i = 0; i < frames; ++i) data_[kGuard + i] = fill;
    }
    float* data() { return data_.data() + kGuard; }
    const float* data() const { return data_.data() + kGuard; }
    size_t frames() const { return frames_; }
    float operator[](size_t i) const { return data()[i]; }
    bool guardsIntact() const {
        for (size_t i = 0; i < kGuard; ++i)
            if (!isGuard(data_[i]) || !isGuard(data_[kGuard + frames_ + i])) return false;
        return true;
    }
    void assign(const float* src) { std::memcpy(data(), src, frames_ * sizeof(float)); }

private:
    static float guard() {
        const uint32_t bits = 0x7FC0DEADu;
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    static bool isGuard(float f) {
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        return bits == 0x7FC0DEADu;
    }
    size_t frames_;
    std::vector<float> data_;
};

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
