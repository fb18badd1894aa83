// Shared pieces of the engine tests: a test input that every target generates
// bit for bit, a hash of rendered samples, and a renderer that drives the
// engine block by block the way the effect's adapter does.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "dsp/engine_params.h"
#include "effect/parameters.h"
#include "dsp/voice_engine.h"
#include "framework/fp_control.h"

namespace gravemaw::test {

// The engine's input at the plain defaults of the effect's own table.
inline EngineParams defaultParams() { return defaultEngineParams(); }

inline EngineParams withVoice(EngineParams p, int32_t voice) {
    p.voice = voice;
    return p;
}

// FNV-1a over the bits of each float, least significant byte first, so the
// value does not depend on the target's byte order.
class SampleHash {
public:
    void add(float x) {
        uint32_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        for (int i = 0; i < 4; ++i) {
            hash_ ^= (bits >> (8 * i)) & 0xFFu;
            hash_ *= 1099511628211ull;
        }
    }
    void add(const std::vector<float>& xs) {
        for (float x : xs) add(x);
    }
    uint64_t value() const { return hash_; }

private:
    uint64_t hash_ = 14695981039346656037ull;
};

// A voice-like stereo test signal: syllables of a gliding saw and a parabolic
// sine with noise, at levels from silence to full scale. Only integer
// arithmetic and single IEEE operations, never libm, so every target makes
// the same samples.
class TestSignal {
public:
    explicit TestSignal(uint32_t seed) : lcg_(seed) {}

    void next(float& left, float& right) {
        if (count_ == 0) startSyllable();
        --count_;
        stepA_ += glide_;
        phaseA_ += stepA_;
        phaseB_ += stepA_ + (stepA_ >> 1);  // a fifth above
        const float saw = static_cast<float>(static_cast<int32_t>(phaseA_)) * 4.656612873077393e-10f;
        const float x = static_cast<float>(static_cast<int32_t>(phaseB_)) * 4.656612873077393e-10f;
        const float parabola = 4.0f * x * (1.0f - (x < 0.0f ? -x : x));
        const float noiseL = nextNoise();
        const float noiseR = nextNoise();
        const float tone = 0.45f * saw + 0.35f * parabola;
        left = gain_ * (tone + 0.2f * noiseL);
        right = gain_ * (tone * 0.8f + 0.2f * noiseR);
    }

    // Both channels of `frames` samples.
    void fill(std::vector<float>& left, std::vector<float>& right, int32_t frames) {
        left.resize(static_cast<size_t>(frames));
        right.resize(static_cast<size_t>(frames));
        for (int32_t i = 0; i < frames; ++i) next(left[i], right[i]);
    }

private:
    uint32_t nextRandom() {
        lcg_ = lcg_ * 1664525u + 1013904223u;
        return lcg_;
    }
    float nextNoise() {
        return static_cast<float>(static_cast<int32_t>(nextRandom()) >> 8) * 1.1920928955078125e-7f;
    }
    void startSyllable() {
        static constexpr float kLevels[8] = {0.0f, 0.05f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f, 0.3f};
        const uint32_t r = nextRandom();
        // The first syllable is never silent; silent ones are short.
        gain_ = started_ ? kLevels[r >> 29] : 0.6f;
        started_ = true;
        count_ = 1000 + static_cast<int32_t>((r >> 8) & 0x1FFFu);   // 23 to 210 ms
        if (gain_ == 0.0f) count_ /= 4;
        stepA_ = 8000000u + ((r & 0xFFu) << 17);                   // about 80 to 420 Hz
        glide_ = static_cast<int32_t>((r >> 21) & 0xFFu) - 128;     // slow up or down
    }

    uint32_t lcg_;
    uint32_t phaseA_ = 0;
    uint32_t phaseB_ = 0x40000000u;
    uint32_t stepA_ = 0;
    int32_t glide_ = 0;
    int32_t count_ = 0;
    float gain_ = 0.0f;
    bool started_ = false;
};

// Parameters from a given frame on; a render's segments ascend.
struct Segment {
    int32_t startFrame;
    EngineParams params;
};

struct Stereo {
    std::vector<float> left, right;
};

// Renders `frames` frames in blocks whose sizes cycle through `blockSizes`,
// never across a segment boundary, with the block frame's flush-to-zero mode.
// A null input pointer is passed on as null.
inline Stereo render(VoiceEngine& engine, const float* inL, const float* inR, int32_t frames,
                     const std::vector<Segment>& segments, const std::vector<int32_t>& blockSizes) {
    ovra::ScopedFlushToZero flushToZero;
    Stereo out;
    out.left.assign(static_cast<size_t>(frames), 0.0f);
    out.right.assign(static_cast<size_t>(frames), 0.0f);
    size_t segment = 0;
    size_t nextSize = 0;
    for (int32_t pos = 0; pos < frames;) {
        while (segment + 1 < segments.size() && segments[segment + 1].startFrame <= pos) ++segment;
        int32_t end = frames;
        if (segment + 1 < segments.size() && segments[segment + 1].startFrame < end)
            end = segments[segment + 1].startFrame;
        int32_t n = blockSizes[nextSize++ % blockSizes.size()];
        if (n > end - pos) n = end - pos;
        engine.processEngine(inL != nullptr ? inL + pos : nullptr, inR != nullptr ? inR + pos : nullptr,
                             out.left.data() + pos, out.right.data() + pos, n, segments[segment].params);
        pos += n;
    }
    return out;
}

inline std::unique_ptr<VoiceEngine> preparedEngine(double sampleRate) {
    auto engine = std::make_unique<VoiceEngine>();
    if (!engine->prepareEngine(sampleRate)) return nullptr;
    return engine;
}

}  // namespace gravemaw::test
