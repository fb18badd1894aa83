// The chain of Debian's LADSPA effects closest to what Gravemaw does, hosted
// in-process through dlopen and the LADSPA descriptor interface (declared
// below from its documentation): per channel three swh AM pitch shifters in
// parallel on the input, their sum through the swh IIR low-pass and the swh
// valve saturator, then the TAP stereo echo on both channels. The swh effects
// come from the package swh-plugins, the echo from tap-plugins.
#pragma once

#include <dlfcn.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace gravemaw::bench {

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
inline float ladspaDefault(const LadspaPortRangeHint& h, float rate) {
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

class LadspaChain {
public:
    // Loads and wires the chain for blocks of up to `block` frames; prints
    // each effect's settings once when `show` is set. False, with the reason
    // on stderr, when an effect cannot be hosted.
    bool build(const std::string& dir, float rate, int32_t block, bool show) {
        dir_ = dir;
        rate_ = rate;
        show_ = show;
        for (auto& channel : bufs_)
            for (auto& buf : channel) buf.assign(static_cast<size_t>(block), 0.0f);
        stages_.reserve(11);
        bool ok = true;
        for (int ch = 0; ch < 2 && ok; ++ch) {
            std::vector<float>* b = bufs_[ch];
            ok = add("am_pitchshift_1433.so", {b[kIn].data()}, {b[kShift1].data()}, {{"Pitch", 0.71f}}) &&
                 add("am_pitchshift_1433.so", {b[kIn].data()}, {b[kShift2].data()}, {{"Pitch", 0.84f}}) &&
                 add("am_pitchshift_1433.so", {b[kIn].data()}, {b[kShift3].data()}, {{"Pitch", 0.5f}}) &&
                 add("lowpass_iir_1891.so", {b[kSum].data()}, {b[kFiltered].data()}, {{"Cutoff", 3000.0f}}) &&
                 add("valve_1209.so", {b[kFiltered].data()}, {b[kShaped].data()},
                     {{"Distortion l", 0.6f}, {"Distortion c", 0.5f}});
            show_ = false;
        }
        show_ = show;
        return ok && add("tap_echo.so", {bufs_[0][kShaped].data(), bufs_[1][kShaped].data()},
                         {bufs_[0][kOut].data(), bufs_[1][kOut].data()},
                         {{"L Delay", 250.0f}, {"R/Haas Delay", 250.0f}, {"L Feedback", 30.0f},
                          {"R/Haas Feedback", 30.0f}});
    }

    // One block of n frames through the chain (outputs in left() and
    // right()). With `effects` false only the host's own part runs: the
    // copies in and the sums of the three shifters, which a count subtracts.
    void run(const float* inL, const float* inR, int32_t n, bool effects = true) {
        const float* in[2] = {inL, inR};
        for (int ch = 0; ch < 2; ++ch) {
            std::memcpy(bufs_[ch][kIn].data(), in[ch], sizeof(float) * static_cast<size_t>(n));
            if (effects) runStages(5 * ch, 5 * ch + 3, n);
            float* sum = bufs_[ch][kSum].data();
            const float* s1 = bufs_[ch][kShift1].data();
            const float* s2 = bufs_[ch][kShift2].data();
            const float* s3 = bufs_[ch][kShift3].data();
            for (int32_t i = 0; i < n; ++i) sum[i] = (s1[i] + s2[i] + s3[i]) * (1.0f / 3.0f);
            if (effects) runStages(5 * ch + 3, 5 * ch + 5, n);
        }
        if (effects) runStages(10, 11, n);
    }

    const float* left() const { return bufs_[0][kOut].data(); }
    const float* right() const { return bufs_[1][kOut].data(); }

private:
    enum Buffer { kIn, kShift1, kShift2, kShift3, kSum, kFiltered, kShaped, kOut, kBuffers };

    struct Stage {
        const LadspaDescriptor* d = nullptr;
        LadspaHandle h = nullptr;
        std::vector<float> controls;
    };

    void runStages(size_t from, size_t to, int32_t n) {
        for (size_t s = from; s < to; ++s) stages_[s].d->run(stages_[s].h, static_cast<unsigned long>(n));
    }

    // The first plug-in of `file`, its audio ports wired in order to `ins`
    // and `outs`, its controls at their defaults but for `overrides` (name
    // prefix, value).
    bool add(const char* file, std::vector<float*> ins, std::vector<float*> outs,
             const std::vector<std::pair<const char*, float>>& overrides) {
        void* lib = dlopen((dir_ + "/" + file).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) {
            std::fprintf(stderr, "%s\n", dlerror());
            return false;
        }
        auto fn = reinterpret_cast<LadspaDescriptorFunction>(dlsym(lib, "ladspa_descriptor"));
        Stage& s = stages_.emplace_back();
        if (fn == nullptr || (s.d = fn(0)) == nullptr || (s.h = s.d->instantiate(s.d, static_cast<unsigned long>(rate_))) == nullptr) {
            std::fprintf(stderr, "%s: no effect to host\n", file);
            return false;
        }
        s.controls.assign(s.d->portCount, 0.0f);
        size_t in = 0, out = 0;
        if (show_) std::printf("  %-28s", s.d->name);
        for (unsigned long p = 0; p < s.d->portCount; ++p) {
            const int pd = s.d->portDescriptors[p];
            if (pd & kPortAudio) {
                std::vector<float*>& side = (pd & kPortInput) ? ins : outs;
                size_t& next = (pd & kPortInput) ? in : out;
                if (next == side.size()) {
                    std::fprintf(stderr, "%s: more audio ports than the chain wires\n", file);
                    return false;
                }
                s.d->connectPort(s.h, p, side[next++]);
            } else if (pd & kPortControl) {
                float v = ladspaDefault(s.d->portRangeHints[p], rate_);
                for (const auto& o : overrides)
                    if (std::strncmp(s.d->portNames[p], o.first, std::strlen(o.first)) == 0) v = o.second;
                s.controls[p] = v;
                s.d->connectPort(s.h, p, &s.controls[p]);
                if ((pd & kPortInput) && show_) std::printf(" [%s = %g]", s.d->portNames[p], static_cast<double>(v));
            }
        }
        if (show_) std::printf("\n");
        if (in != ins.size() || out != outs.size()) {
            std::fprintf(stderr, "%s: fewer audio ports than the chain wires\n", file);
            return false;
        }
        if (s.d->activate != nullptr) s.d->activate(s.h);
        return true;
    }

    std::string dir_;
    float rate_ = 44100.0f;
    bool show_ = false;
    std::vector<float> bufs_[2][kBuffers];
    std::vector<Stage> stages_;
};

}  // namespace gravemaw::bench
