// The engine beside the chain of Debian's LADSPA effects doing a comparable
// job (ladspa_chain.h: three AM pitch shifters, a low-pass, a valve saturator
// and an echo), timed in the same run on the same input: ns per stereo frame
// of each and their ratio.
//
//   ladspa_chain [LADSPA_DIR [VOICE|all [BLOCK]]]     (default /usr/lib/ladspa, all, 256)
//
// With "all", every voice but voice 0 (whose Rasp stage is measured on its
// own) is timed, and the ratio is the one of the dearest voice; the chain is
// timed before and after the voices, and its faster figure counts.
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
#include "bench/ladspa_chain.h"
#include "dsp/engine_params.h"
#include "dsp/loop_variant.h"
#include "dsp/voice_engine.h"
#include "framework/fp_control.h"

namespace {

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

    gravemaw::bench::LadspaChain chain;
    std::printf("LADSPA chain, per channel:\n");
    if (!chain.build(dir, kRate, block, true)) {
        std::fprintf(stderr, "could not host the chain from %s (Debian packages swh-plugins and tap-plugins)\n",
                     dir.c_str());
        return 1;
    }

    ovra::ScopedFlushToZero flushToZero;
    const auto chainPass = [&] {
        for (int32_t pos = 0; pos + block <= kFrames; pos += block)
            chain.run(input.left.data() + pos, input.right.data() + pos, block);
    };

    auto engine = std::make_unique<gravemaw::VoiceEngine>();
    if (!engine->prepareEngine(kRate)) return 1;
    gravemaw::EngineParams p = gravemaw::bench::defaultParams(0, true);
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
    std::printf("LADSPA chain, both channels: %.1f ns per stereo frame\n", chainNs);
    std::printf("engine is %.2f times cheaper (voice %d, %.1f ns per stereo frame)\n", chainNs / worstNs, worstVoice,
                worstNs);
    return 0;
}
