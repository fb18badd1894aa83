// One channel buffer of host audio with guard samples before and after it,
// for the hardening tests and the fuzz harnesses. The guard is a NaN pattern
// no computation produces, so a stray write shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace test {

class GuardedChannel {
public:
    static constexpr size_t kGuard = 64;
    static constexpr uint32_t kGuardBits = 0x7FC0DEADu;

    // The body starts at `fill`; guardValue() there tells whether anything
    // was written at all.
    explicit GuardedChannel(size_t frames, float fill = 0.0f) : frames_(frames), data_(frames + 2 * kGuard) {
        for (size_t i = 0; i < kGuard; ++i) data_[i] = data_[kGuard + frames + i] = guardValue();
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

    static float guardValue() {
        float f;
        std::memcpy(&f, &kGuardBits, 4);
        return f;
    }
    static bool isGuard(float f) {
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        return bits == kGuardBits;
    }

private:
    size_t frames_;
    std::vector<float> data_;
};

}  // namespace test
