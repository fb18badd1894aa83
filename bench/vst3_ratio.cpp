// Time per frame through the VST3 way in against the VST 2.x library of the
// same build, both loaded as hosts load them (dlopen, the entry point, the
// binary interface): the same input in the same blocks with the same
// settings, in rounds that time each once, one right behind the other, so
// that the machine's drifts reach both sides of a ratio alike. Prints ns per
// stereo frame of each per round and the median ratio VST3 / VST 2.x, which
// should be level (the ways in add a few calls per block to one engine).
//
//   vst3_ratio [--voice K] [--block N] [--rounds N] [--frames N]
//
// Defaults: voice 0 at the effect's defaults, blocks of 256 at 48000 Hz,
// 9 rounds of 262144 frames. Exit status 0, 1 when a library does not load,
// 2 on a wrong argument.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/parse_count.h"
#include "testhost/test_host.h"
#include "testhost/vst3_host.h"

namespace {

struct Options {
    int32_t voice = 0;
    int32_t block = 256;
    int32_t rounds = 9;
    int32_t frames = 1 << 18;
};

// A voice-like stereo input, the same for both.
void fillInput(std::vector<float>& l, std::vector<float>& r) {
    for (size_t i = 0; i < l.size(); ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        const double env = 0.3 + 0.7 * std::pow(std::sin(3.14159265 * std::fmod(t * 2.5, 1.0)), 2.0);
        double s = 0.0;
        for (int k = 1; k <= 6; ++k) s += std::sin(6.2831853 * 140.0 * k * t) / k;
        l[i] = static_cast<float>(0.25 * s * env);
        r[i] = static_cast<float>(0.2 * s * env * 0.9);
    }
}

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const bool more = i + 1 < argc;
        if (std::strcmp(argv[i], "--voice") == 0 && more && gravemaw::bench::parseCount(argv[i + 1], 0, 11, o.voice)) {
            ++i;
        } else if (std::strcmp(argv[i], "--block") == 0 && more && gravemaw::bench::parseCount(argv[i + 1], 1, 8192, o.block)) {
            ++i;
        } else if (std::strcmp(argv[i], "--rounds") == 0 && more && gravemaw::bench::parseCount(argv[i + 1], 1, 1000, o.rounds)) {
            ++i;
        } else if (std::strcmp(argv[i], "--frames") == 0 && more &&
                   gravemaw::bench::parseCount(argv[i + 1], 1024, 1 << 26, o.frames)) {
            ++i;
        } else {
            std::fprintf(stderr, "vst3_ratio: unknown or wrong argument '%s'\n"
                                 "usage: vst3_ratio [--voice 0..11] [--block N] [--rounds N] [--frames N]\n",
                         argv[i]);
            return 2;
        }
    }
    // One core for the whole run, the one the program starts on.
    const int cpu = sched_getcpu();
    if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        sched_setaffinity(0, sizeof set, &set);
    }

    const testhost::Library& vst2lib = testhost::pluginUnderTest();
    const testhost::Vst3Library& vst3lib = testhost::vst3UnderTest();
    if (!vst2lib.ok() || !vst3lib.ok()) {
        std::fprintf(stderr, "vst3_ratio: %s%s\n", vst2lib.error().c_str(), vst3lib.error().c_str());
        return 1;
    }
    testhost::HostScript host;
    host.record = false;
    testhost::Instance vst2(vst2lib, &host);
    testhost::Vst3Instance vst3(vst3lib, "Gravemaw");
    if (!vst2.ok() || !vst3.ok()) {
        std::fprintf(stderr, "vst3_ratio: no instance\n");
        return 1;
    }
    const float voice = static_cast<float>(o.voice) / 11.0f;
    vst2.setSampleRate(48000.0f);
    vst2.setBlockSize(o.block);
    vst2.setParameter(1, voice);
    vst2.switchOn();
    vst3.setup(48000.0, o.block);
    vst3.controller->vtbl->setParamNormalized(vst3.controller, 1, voice);
    vst3.activate(true);

    const size_t n = static_cast<size_t>(o.block);
    std::vector<float> inL(static_cast<size_t>(o.frames)), inR(inL.size()), outL(n), outR(n);
    fillInput(inL, inR);
    // Runs the frames in blocks through one of the two; seconds taken.
    auto run = [&](bool third) {
        const auto start = std::chrono::steady_clock::now();
        for (size_t pos = 0; pos + n <= inL.size(); pos += n) {
            if (third) {
                vst3.process(inL.data() + pos, inR.data() + pos, outL.data(), outR.data(), o.block);
            } else {
                float* ins[2] = {inL.data() + pos, inR.data() + pos};
                float* outs[2] = {outL.data(), outR.data()};
                vst2.processReplacing(ins, outs, o.block);
            }
        }
        return seconds(start, std::chrono::steady_clock::now());
    };
    run(false);  // warm both up
    run(true);
    const double frames = static_cast<double>(inL.size() / n * n);
    std::vector<double> ratios;
    std::printf("voice %d, blocks of %d at 48000 Hz, %d rounds of %.0f frames, core %d\n", o.voice, o.block, o.rounds,
                frames, cpu);
    std::printf("%6s %14s %14s %8s\n", "round", "VST 2.x ns/fr", "VST3 ns/fr", "ratio");
    for (int32_t r = 0; r < o.rounds; ++r) {
        // Alternate which goes first.
        double a = 0.0, b = 0.0;
        if (r % 2 == 0) {
            a = run(false);
            b = run(true);
        } else {
            b = run(true);
            a = run(false);
        }
        ratios.push_back(b / a);
        std::printf("%6d %14.2f %14.2f %8.4f\n", r + 1, a * 1e9 / frames, b * 1e9 / frames, b / a);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("median ratio VST3 / VST 2.x: %.4f (lowest %.4f, highest %.4f)\n", ratios[ratios.size() / 2],
                ratios.front(), ratios.back());
    return 0;
}
