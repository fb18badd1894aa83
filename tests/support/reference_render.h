// Renders of one input through the VST 2.x library of this build, the
// reference that the other ways in must equal bit for bit: settings in plain
// units as a user types them (a number through the text entry; Voice, whose
// entry takes names, by its step k / 11), then blocks of a fixed length, with
// a second set of settings from a given block on.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "testhost/test_host.h"

namespace reference {

constexpr int32_t kVoiceParam = 1;
constexpr float kLastVoice = 11.0f;

struct Setting {
    int32_t param;
    float plain;
};

struct Plan {
    const char* what;
    double rate;
    int32_t block;
    std::vector<Setting> settings;  // before the first block
    int32_t changeBlock;            // from this block on (0: never) ...
    std::vector<Setting> change;    // ... these apply
};

struct Stereo {
    std::vector<float> l, r;
};

// A voice-like stereo test input: a gliding harmonic tone in syllables, a
// different mix on each side, with a short silence at the start.
inline Stereo voiceLikeInput(size_t frames, double rate) {
    Stereo s{std::vector<float>(frames), std::vector<float>(frames)};
    const double twoPi = 6.283185307179586;
    for (size_t i = 0; i < frames; ++i) {
        if (i < 64) continue;
        const double t = static_cast<double>(i) / rate;
        const double syllable = std::pow(std::sin(3.141592653589793 * std::fmod(t * 2.5, 1.0)), 2.0);
        const double phase = twoPi * (140.0 * t - 30.0 / (twoPi * 0.7) * std::cos(twoPi * 0.7 * t));
        double l = 0.0, r = 0.0;
        for (int k = 1; k <= 8; ++k) l += std::sin(k * phase) / k;
        for (int k = 1; k <= 6; ++k) r += std::sin(k * phase + 0.4 * k) / (k * k);
        const double env = 0.2 + 0.8 * syllable;
        s.l[i] = static_cast<float>(0.25 * l * env);
        s.r[i] = static_cast<float>(0.4 * r * env);
    }
    return s;
}

inline void applyVst(testhost::Instance& fx, const std::vector<Setting>& settings) {
    for (const Setting& s : settings) {
        if (s.param == kVoiceParam) {
            fx.setParameter(s.param, s.plain / kLastVoice);
            continue;
        }
        char text[48];
        std::snprintf(text, sizeof text, "%.9g", static_cast<double>(s.plain));
        fx.setText(s.param, text);
    }
}

// The reference: a fresh instance, the rate and block size, switched on.
inline Stereo vstRender(const Plan& plan, const Stereo& in) {
    testhost::HostScript host;
    host.record = false;
    testhost::Instance fx(testhost::pluginUnderTest(), &host);
    fx.setSampleRate(static_cast<float>(plan.rate));
    fx.setBlockSize(plan.block);
    applyVst(fx, plan.settings);
    fx.switchOn();
    const size_t frames = in.l.size();
    Stereo out{std::vector<float>(frames), std::vector<float>(frames)};
    int32_t b = 0;
    for (size_t pos = 0; pos < frames; pos += static_cast<size_t>(plan.block), ++b) {
        if (plan.changeBlock != 0 && b == plan.changeBlock) applyVst(fx, plan.change);
        const size_t n = std::min(frames - pos, static_cast<size_t>(plan.block));
        float* ins[2] = {const_cast<float*>(in.l.data() + pos), const_cast<float*>(in.r.data() + pos)};
        float* outs[2] = {out.l.data() + pos, out.r.data() + pos};
        fx.processReplacing(ins, outs, static_cast<int32_t>(n));
    }
    return out;
}

// The first frame at which two renders differ in their bits, or -1.
inline long firstDifference(const Stereo& a, const Stereo& b) {
    if (a.l.size() != b.l.size()) return 0;
    for (size_t i = 0; i < a.l.size(); ++i)
        if (std::memcmp(&a.l[i], &b.l[i], 4) != 0 || std::memcmp(&a.r[i], &b.r[i], 4) != 0)
            return static_cast<long>(i);
    return -1;
}

// The plans every way in is compared on: several voices and settings, rates
// and block lengths, a Voice change between blocks, values at and beyond
// the ends of their ranges.
inline std::vector<Plan> standardPlans() {
    return {
        {"defaults", 44100.0, 256, {}, 0, {}},
        {"Ferryman, possession 70", 48000.0, 512, {{1, 2.0f}, {2, 70.0f}}, 0, {}},
        {"The Legion, horde 100, crypt 80", 44100.0, 128, {{1, 3.0f}, {5, 100.0f}, {6, 80.0f}}, 0, {}},
        {"The Abyss without rasp, output 50", 96000.0, 300, {{7, 0.0f}, {0, 50.0f}}, 0, {}},
        {"Frostmourne to Serpent Tongue", 44100.0, 256, {{1, 11.0f}, {3, 60.0f}}, 5, {{1, 10.0f}, {4, 20.0f}}},
        {"The Void, bypassed from block 4", 22050.0, 64, {{1, 7.0f}, {4, 37.5f}}, 4, {{8, 1.0f}}},
    };
}

}  // namespace reference
