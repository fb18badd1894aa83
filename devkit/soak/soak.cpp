// gravemaw_soak: renders a long stretch of generated input through the built
// plug-in as an unruly host would drive it, and checks as it goes.
//
//   gravemaw_soak [--seconds S] [--rate-every S] [--seed N] [--max-ratio R] [--plugin PATH]
//
// Per block: a random block size from 1 to 4096 and random parameter changes;
// every few seconds a voice change; every --rate-every seconds a new sample
// rate followed by a switch-on. Checked: every output sample finite; with the
// wet signal mixed in, every sample within 0.995 times the Output level, and
// without it (Bypass, Mix or Possession at 0) the dry input times the Output
// level; not one allocation inside the process call; and the CPU time per
// sample of the slowest 1-second window against the median one. Defaults: 600
// seconds of audio (starting at 48 kHz), a rate change about every 45 seconds,
// seed 1, and a slowest-to-median ratio of at most 4 (a denormal stall or
// growing state shows as ten times and more). Exit status 1 when any check
// fails, 2 when the plug-in cannot be run.
#include <time.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vst2/aeffect.h"
#include "testhost/test_host.h"

// ---- Allocation counter ---------------------------------------------------
// Replaces the C allocator for the process (the plug-in's calls land here
// too, through the dynamic symbol table) and counts calls made while the
// audio thread is inside the process callback. The address sanitizer brings
// its own allocator, so it is left alone there.
#if !defined(__SANITIZE_ADDRESS__)
#define SOAK_COUNTS_ALLOCATIONS 1
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
}
namespace {
thread_local bool inAudioCall = false;
unsigned long audioAllocations = 0;
inline void noteAllocation() {
    if (inAudioCall) ++audioAllocations;
}
}  // namespace
extern "C" {
void* malloc(size_t n) {
    noteAllocation();
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
    noteAllocation();
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
    noteAllocation();
    return __libc_realloc(p, n);
}
void free(void* p) {
    noteAllocation();
    __libc_free(p);
}
void* aligned_alloc(size_t alignment, size_t n) {
    noteAllocation();
    return __libc_memalign(alignment, n);
}
void* memalign(size_t alignment, size_t n) {
    noteAllocation();
    return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, size_t alignment, size_t n) {
    noteAllocation();
    void* p = __libc_memalign(alignment, n);
    if (p == nullptr) return 12;  // ENOMEM
    *out = p;
    return 0;
}
}
#endif

namespace {

struct Options {
    double seconds = 600.0;
    double rateEvery = 45.0;
    unsigned seed = 1;
    double maxRatio = 4.0;
    std::string plugin;
};

class Random {
public:
    explicit Random(unsigned seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint64_t next() {
        s_ ^= s_ << 13;
        s_ ^= s_ >> 7;
        s_ ^= s_ << 17;
        return s_;
    }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
    float unit() { return static_cast<float>(next() >> 40) / 16777216.0f; }

private:
    uint64_t s_;
};

// The generated input: a new kind of signal every half second to two
// seconds, silence and denormal-level noise among them.
class Generator {
public:
    explicit Generator(Random& rng) : rng_(rng) {}
    void render(float* left, float* right, size_t n, double rate) {
        for (size_t i = 0; i < n; ++i) {
            if (remaining_ == 0) pick(rate);
            --remaining_;
            phase_ += step_;
            if (phase_ > 1.0) phase_ -= 1.0;
            step_ *= sweep_;
            if (step_ > 0.25 || step_ < 1e-5) sweep_ = 1.0 / sweep_;
            const float noise = rng_.unit() * 2.0f - 1.0f;
            const float tone = static_cast<float>(std::sin(6.283185307179586 * phase_));
            float l = 0.0f, r = 0.0f;
            switch (kind_) {
                case 0: break;  // silence
                case 1: l = r = 1e-40f * noise; break;
                case 2: l = amplitude_ * noise, r = amplitude_ * (rng_.unit() * 2.0f - 1.0f); break;
                case 3: l = amplitude_ * tone, r = amplitude_ * 0.7f * tone; break;
                case 4: l = r = (rng_.below(2000) == 0) ? amplitude_ : 0.0f; break;
                case 5: l = amplitude_, r = -amplitude_; break;
                default: l = amplitude_ * (0.6f * tone + 0.4f * noise), r = l * 0.5f; break;
            }
            left[i] = l;
            right[i] = r;
        }
    }

private:
    void pick(double rate) {
        kind_ = static_cast<int>(rng_.below(7));
        amplitude_ = rng_.below(4) == 0 ? 1.5f : rng_.unit();
        remaining_ = static_cast<size_t>(rate * (0.5 + 1.5 * rng_.unit()));
        step_ = (20.0 + 4000.0 * rng_.unit()) / rate;
        sweep_ = 1.0 + (rng_.unit() - 0.5) * 1e-4;
    }
    Random& rng_;
    int kind_ = 0;
    float amplitude_ = 0.0f;
    size_t remaining_ = 0;
    double phase_ = 0.0, step_ = 0.01, sweep_ = 1.0;
};

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (v == nullptr) return false;
        if (a == "--seconds") o.seconds = std::atof(v);
        else if (a == "--rate-every") o.rateEvery = std::atof(v);
        else if (a == "--seed") o.seed = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
        else if (a == "--max-ratio") o.maxRatio = std::atof(v);
        else if (a == "--plugin") o.plugin = v;
        else return false;
        ++i;
    }
    return o.seconds > 0.0 && o.rateEvery > 0.0 && o.maxRatio > 1.0;
}

// The Output level as the plug-in applies it: its plain value times 0.01.
float outputGain(float cell) { return std::fma(cell, 100.0f, 0.0f) * 0.01f; }

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (!parse(argc, argv, opt)) {
        std::fprintf(stderr,
                     "usage: %s [--seconds S] [--rate-every S] [--seed N] [--max-ratio R] [--plugin PATH]\n",
                     argv[0]);
        return 2;
    }
    const testhost::Library lib(opt.plugin.empty() ? testhost::defaultPluginPath() : opt.plugin);
    if (!lib.ok()) {
        std::fprintf(stderr, "%s\n", lib.error().c_str());
        return 2;
    }
    testhost::HostScript script;
    script.record = false;
    testhost::Instance fx(lib, &script);
    if (!fx.ok()) {
        std::fprintf(stderr, "the plug-in refused to start\n");
        return 2;
    }

    constexpr int32_t kMaxBlock = 4096;
    constexpr int32_t kVoice = 1, kBypass = 8;
    static const float kRates[] = {44100.0f, 48000.0f, 88200.0f, 96000.0f, 192000.0f, 22050.0f, 32000.0f};
    Random rng(opt.seed);
    Generator input(rng);
    double rate = 48000.0;
    fx.setSampleRate(static_cast<float>(rate));
    fx.setBlockSize(kMaxBlock);
#ifdef SOAK_COUNTS_ALLOCATIONS
    // The first switch-on allocates the delay lines inside the plug-in: seeing
    // it counted shows that the plug-in's allocations reach the counter.
    inAudioCall = true;
    fx.switchOn();
    inAudioCall = false;
    if (audioAllocations == 0) {
        std::fprintf(stderr, "the allocation counter does not see the plug-in's allocations\n");
        return 2;
    }
    audioAllocations = 0;
#else
    fx.switchOn();
#endif

    std::vector<float> inL(kMaxBlock), inR(kMaxBlock), outL(kMaxBlock), outR(kMaxBlock);
    double audioTime = 0.0, nextVoiceChange = 3.0;
    double nextRateChange = std::min(opt.rateEvery, opt.seconds / 2.0);
    unsigned long long blocks = 0, samples = 0, nonFinite = 0, overLimit = 0, rateChanges = 0, voiceChanges = 0;
    std::vector<double> windows;  // CPU seconds per sample, one per second of audio
    double windowCpu = 0.0, windowStart = 0.0;
    unsigned long long windowSamples = 0;
    double totalCpu = 0.0;

    while (audioTime < opt.seconds) {
        if (audioTime >= nextVoiceChange) {
            fx.setParameter(kVoice, static_cast<float>(rng.below(12)) / 11.0f);
            nextVoiceChange += 2.0 + 3.0 * rng.unit();
            ++voiceChanges;
        }
        if (audioTime >= nextRateChange) {
            rate = kRates[rng.below(sizeof kRates / sizeof kRates[0])];
            fx.setSampleRate(static_cast<float>(rate));
            fx.switchOn();
            nextRateChange += opt.rateEvery * (0.5 + rng.unit());
            ++rateChanges;
        }
        // One to three parameters other than Voice get a new value, an
        // extreme one now and then.
        for (uint32_t k = 1 + rng.below(3); k > 0; --k) {
            static const int32_t kParams[] = {0, 2, 3, 4, 5, 6, 7, kBypass};
            const int32_t p = kParams[rng.below(8)];
            const uint32_t how = rng.below(10);
            const float v = how == 0 ? 0.0f : how == 1 ? 1.0f : rng.unit();
            // Bypass flips seldom, so that most blocks run the wet path.
            if (p == kBypass && rng.below(8) != 0) continue;
            fx.setParameter(p, v);
        }

        const int32_t n = 1 + static_cast<int32_t>(rng.below(kMaxBlock));
        input.render(inL.data(), inR.data(), static_cast<size_t>(n), rate);
        float* ins[2] = {inL.data(), inR.data()};
        float* outs[2] = {outL.data(), outR.data()};
        const double t0 = threadCpuSeconds();
#ifdef SOAK_COUNTS_ALLOCATIONS
        inAudioCall = true;
#endif
        fx.processReplacing(ins, outs, n);
#ifdef SOAK_COUNTS_ALLOCATIONS
        inAudioCall = false;
#endif
        const double cpu = threadCpuSeconds() - t0;

        const float gain = outputGain(fx.getParameter(0));
        const bool bypass = fx.getParameter(kBypass) >= 0.5f;
        const float bound = 0.995f * gain;
        for (int32_t i = 0; i < n; ++i) {
            const float outs2[2] = {outL[static_cast<size_t>(i)], outR[static_cast<size_t>(i)]};
            const float ins2[2] = {inL[static_cast<size_t>(i)], inR[static_cast<size_t>(i)]};
            for (int c = 0; c < 2; ++c) {
                // The plug-in scales with denormals flushed to zero.
                const float dry = gain == 1.0f ? ins2[c] : ins2[c] * gain;
                const bool isDry = outs2[c] == dry || (std::fabs(dry) < FLT_MIN && outs2[c] == 0.0f);
                if (!std::isfinite(outs2[c])) ++nonFinite;
                else if (bypass ? !isDry : (std::fabs(outs2[c]) > bound && !isDry)) ++overLimit;
            }
        }

        ++blocks;
        samples += static_cast<unsigned long long>(n);
        totalCpu += cpu;
        windowCpu += cpu;
        windowSamples += static_cast<unsigned long long>(n);
        audioTime += n / rate;
        if (audioTime - windowStart >= 1.0) {
            windows.push_back(windowCpu / static_cast<double>(windowSamples));
            windowCpu = 0.0;
            windowSamples = 0;
            windowStart = audioTime;
        }
    }

    double ratio = 1.0, median = 0.0, slowest = 0.0;
    if (!windows.empty()) {
        std::vector<double> sorted = windows;
        std::sort(sorted.begin(), sorted.end());
        median = sorted[sorted.size() / 2];
        slowest = sorted.back();
        ratio = median > 0.0 ? slowest / median : 1.0;
    }
    std::printf("audio %.1f s, %llu blocks, %llu samples, %llu voice changes, %llu sample-rate changes\n",
                audioTime, blocks, samples, voiceChanges, rateChanges);
    std::printf("non-finite samples %llu, samples off the limit %llu\n", nonFinite, overLimit);
#ifdef SOAK_COUNTS_ALLOCATIONS
    std::printf("allocations inside the process call %lu\n", audioAllocations);
    const bool allocationsOk = audioAllocations == 0;
#else
    std::printf("allocations inside the process call: not counted under the address sanitizer\n");
    const bool allocationsOk = true;
#endif
    std::printf("CPU %.2f s (%.1f times real time); per-sample CPU of 1-second windows: median %.1f ns, "
                "slowest %.1f ns, ratio %.2f over %zu windows\n",
                totalCpu, totalCpu > 0.0 ? audioTime / totalCpu : 0.0, median * 1e9, slowest * 1e9, ratio,
                windows.size());
    const bool ok = nonFinite == 0 && overLimit == 0 && allocationsOk && ratio <= opt.maxRatio;
    std::printf("%s\n", ok ? "soak passed" : "soak FAILED");
    return ok ? 0 : 1;
}
