// The engine beside a chain of Debian's swh LADSPA effects doing a comparable
// job (three AM pitch shifters, a low-pass, a valve saturator and an echo),
// timed in the same run on the same input: ns per stereo frame of each and
// their ratio. The effects are hosted in-process through dlopen and the
// LADSPA descriptor interface, declared below from its documentation.
//
//   ladspa_chain [LADSPA_DIR [VOICE|all [BLOCK]]]     (default /usr/lib/ladspa, all, 256)
//
// With "all", every voice but voice 0 (whose Rasp stage is measured on its
// own) is timed, and the ratio is the one of the dearest voice; the chain is
// timed before and after the voices, and its faster figure counts.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_input.h"
#include "engine/engine_params.h"
#include "engine/loop_variant.h"
#include "engine/voice_engine.h"
#include "framework/fp_control.h"

namespace {

// ---- the LADSPA interface, as documented ----
using LadspaData = float;
using LadspaHandle = void*;
struct LadspaPortRangeHint {
    int hintDescriptor;
    LadspaData lowerBound;
    LadspaData upperBound;
};
struct LadspaDescriptor {
    unsigned long uniqueId;
    const char* label;
    int properties;
    const char* name;
    const char* maker;
    const char* copyright;
    unsigned long portCount;
    const int* portDescriptors;
    const char* const* portNames;
    const LadspaPortRangeHint* portRangeHints;
    void* implementationData;
    LadspaHandle (*instantiate)(const LadspaDescriptor*, unsigned long sampleRate);
    void (*connectPort)(LadspaHandle, unsigned long port, LadspaData* location);
    void (*activate)(LadspaHandle);
    void (*run)(LadspaHandle, unsigned long sampleCount);
    void (*runAdding)(LadspaHandle, unsigned long sampleCount);
    void (*setRunAddingGain)(LadspaHandle, LadspaData gain);
    void (*deactivate)(LadspaHandle);
    void (*cleanup)(LadspaHandle);
};
using LadspaDescriptorFunction = const LadspaDescriptor* (*)(unsigned long index);
constexpr int kPortInput = 0x1, kPortOutput = 0x2, kPortControl = 0x4, kPortAudio = 0x8;
constexpr int kHintBelow = 0x1, kHintAbove = 0x2, kHintSampleRate = 0x8, kHintLog = 0x10;
constexpr int kDefaultMask = 0x3C0;
// ---- end of the interface ----

// A control port's documented default.
float defaultValue(const LadspaPortRangeHint& h, float rate) {
    float lo = (h.hintDescriptor & kHintBelow) ? h.lowerBound : 0.0f;
    float hi = (h.hintDescriptor & kHintAbove) ? h.upperBound : 1.0f;
    if (h.hintDescriptor & kHintSampleRate) {
        lo *= rate;
        hi *= rate;
    }
    const bool log = (h.hintDescriptor & kHintLog) != 0 && lo > 0.0f && hi > 0.0f;
    auto between = [&](float w) {
        return log ? std::exp(std::log(lo) * (1.0f - w) + std::log(hi) * w) : lo * (1.0f - w) + hi * w;
    };
    switch (h.hintDescriptor & kDefaultMask) {
        case 0x40: return lo;
        case 0x80: return between(0.25f);
        case 0xC0: return between(0.5f);
        case 0x100: return between(0.75f);
        case 0x140: return hi;
        case 0x200: return 0.0f;
        case 0x240: return 1.0f;
        case 0x280: return 100.0f;
        case 0x2C0: return 440.0f;
        default: return lo;
    }
}

struct Stage {
    const LadspaDescriptor* d = nullptr;
    LadspaHandle h = nullptr;
    std::vector<float> controls;
};

// Loads the first plug-in of `file` and wires it mono in, mono out, with its
// default controls and `overrides` (name prefix, value).
bool load(const std::string& dir, const char* file, float rate, float* in, float* out,
          const std::vector<std::pair<const char*, float>>& overrides, Stage& s) {
    void* lib = dlopen((dir + "/" + file).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::fprintf(stderr, "%s: %s\n", file, dlerror());
        return false;
    }
    auto fn = reinterpret_cast<LadspaDescriptorFunction>(dlsym(lib, "ladspa_descriptor"));
    if (fn == nullptr || (s.d = fn(0)) == nullptr) return false;
    s.h = s.d->instantiate(s.d, static_cast<unsigned long>(rate));
    if (s.h == nullptr) return false;
    s.controls.assign(s.d->portCount, 0.0f);
    bool haveIn = false, haveOut = false;
    static int shown = 0;
    const bool show = shown++ < 6;
    if (show) std::printf("  %-28s", s.d->name);
    for (unsigned long p = 0; p < s.d->portCount; ++p) {
        const int pd = s.d->portDescriptors[p];
        if (pd & kPortAudio) {
            if ((pd & kPortInput) && !haveIn) {
                s.d->connectPort(s.h, p, in);
                haveIn = true;
            } else if ((pd & kPortOutput) && !haveOut) {
                s.d->connectPort(s.h, p, out);
                haveOut = true;
            } else {
                return false;
            }
        } else if (pd & kPortControl) {
            float v = defaultValue(s.d->portRangeHints[p], rate);
            for (const auto& o : overrides)
                if (std::strncmp(s.d->portNames[p], o.first, std::strlen(o.first)) == 0) v = o.second;
            s.controls[p] = v;
            s.d->connectPort(s.h, p, &s.controls[p]);
            if ((pd & kPortInput) && show) std::printf(" [%s = %g]", s.d->portNames[p], static_cast<double>(v));
        }
    }
    if (show) std::printf("\n");
    if (s.d->activate != nullptr) s.d->activate(s.h);
    return haveIn && haveOut;
}

template <typename F>
double bestNsPerFrame(F&& pass, int32_t frames) {
    double best = 1e30;
    for (int rep = 0; rep < 7; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        pass();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / frames);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "/usr/lib/ladspa";
    const std::string voiceArg = argc > 2 ? argv[2] : "all";
    const bool allVoices = voiceArg == "all";
    const int32_t firstVoice = allVoices ? 1 : std::atoi(voiceArg.c_str());
    const int32_t lastVoice = allVoices ? 11 : firstVoice;
    const int32_t block = argc > 3 ? std::atoi(argv[3]) : 256;
    constexpr float kRate = 44100.0f;
    constexpr int32_t kFrames = 1 << 17;
    const gravemaw::bench::BenchInput input(kFrames);

    // The chain, once per channel (the effects are mono): three pitch
    // shifters in series, low-pass, valve, echo.
    std::vector<float> bufs[2][2];
    Stage stages[2][6];
    std::printf("LADSPA chain, per channel:\n");
    for (int ch = 0; ch < 2; ++ch) {
        bufs[ch][0].assign(static_cast<size_t>(block), 0.0f);
        bufs[ch][1].assign(static_cast<size_t>(block), 0.0f);
        float* a = bufs[ch][0].data();
        float* b = bufs[ch][1].data();
        Stage* st = stages[ch];
        const bool ok = load(dir, "am_pitchshift_1433.so", kRate, a, b, {{"Pitch", 0.71f}}, st[0]) &&
                        load(dir, "am_pitchshift_1433.so", kRate, b, a, {{"Pitch", 0.84f}}, st[1]) &&
                        load(dir, "am_pitchshift_1433.so", kRate, a, b, {{"Pitch", 0.5f}}, st[2]) &&
                        load(dir, "lowpass_iir_1891.so", kRate, b, a, {{"Cutoff", 3000.0f}}, st[3]) &&
                        load(dir, "valve_1209.so", kRate, a, b, {{"Distortion l", 0.6f}, {"Distortion c", 0.5f}},
                             st[4]) &&
                        load(dir, "delay_1898.so", kRate, b, a, {{"Max", 1.0f}, {"Delay", 0.25f}}, st[5]);
        if (!ok) {
            std::fprintf(stderr, "could not host the swh chain from %s (Debian package swh-plugins)\n", dir.c_str());
            return 1;
        }
        if (ch == 0) std::printf("(and the same for the right channel)\n");
    }

    ovra::ScopedFlushToZero flushToZero;
    const auto chainPass = [&] {
        for (int32_t pos = 0; pos + block <= kFrames; pos += block) {
            std::memcpy(bufs[0][0].data(), input.left.data() + pos, sizeof(float) * static_cast<size_t>(block));
            std::memcpy(bufs[1][0].data(), input.right.data() + pos, sizeof(float) * static_cast<size_t>(block));
            for (auto& channel : stages)
                for (Stage& s : channel) s.d->run(s.h, static_cast<unsigned long>(block));
        }
    };

    auto engine = std::make_unique<gravemaw::VoiceEngine>();
    if (!engine->prepareEngine(kRate)) return 1;
    gravemaw::EngineParams p;
    p.possession = 0.85f;
    p.mix = 0.95f;
    p.throat = 0.6f;
    p.horde = 0.46f;
    p.crypt = 0.33f;
    std::vector<float> outL(static_cast<size_t>(block)), outR(static_cast<size_t>(block));
    const auto enginePass = [&] {
        for (int32_t pos = 0; pos + block <= kFrames; pos += block)
            engine->processEngine(input.left.data() + pos, input.right.data() + pos, outL.data(), outR.data(), block,
                                  p);
    };

    const int32_t frames = kFrames / block * block;
    double chainNs = bestNsPerFrame(chainPass, frames);
    // Three rounds over the voices, each voice's best counting, so that a
    // moment of load on the machine does not stand for one voice's cost.
    std::vector<double> voiceNs(static_cast<size_t>(lastVoice - firstVoice + 1), 1e30);
    for (int round = 0; round < 3; ++round) {
        for (int32_t voice = firstVoice; voice <= lastVoice; ++voice) {
            p.voice = voice;
            double& best = voiceNs[static_cast<size_t>(voice - firstVoice)];
            best = std::min(best, bestNsPerFrame(enginePass, frames));
        }
    }
    double worstNs = 0.0;
    int32_t worstVoice = firstVoice;
    for (int32_t voice = firstVoice; voice <= lastVoice; ++voice) {
        const double engineNs = voiceNs[static_cast<size_t>(voice - firstVoice)];
        std::printf("engine voice %d, %s loop: %.1f ns per stereo frame\n", voice,
                    gravemaw::loopVariantName(gravemaw::loopVariantOf(*engine)), engineNs);
        if (engineNs > worstNs) {
            worstNs = engineNs;
            worstVoice = voice;
        }
    }
    if (allVoices) chainNs = std::min(chainNs, bestNsPerFrame(chainPass, frames));
    std::printf("swh chain, both channels: %.1f ns per stereo frame\n", chainNs);
    std::printf("engine is %.2f times cheaper (voice %d, %.1f ns per stereo frame)\n", chainNs / worstNs, worstVoice,
                worstNs);
    return 0;
}
