// The engine beside chain D (lv2_chain.h: per channel an AM pitch shifter,
// one stereo 24 dB low-pass, per channel a saturator and a delay), hosted
// through lilv in this process, timed on the same input in the same block
// length: rounds in which every voice is timed once, each right behind a pass
// of the chain, so that the machine's drifts reach both sides of a ratio alike. Prints ns per stereo frame
// of each and, per voice, the ratio chain D / voice over the rounds.
//
//   lv2_chain [--block N] [--rounds N] [--frames N] [--rate HZ] [--cpu N] [--loop NAME]
//
// Defaults: blocks of 256 at 48000 Hz, 9 rounds of 262144 frames, the
// effect's default settings with every voice, pinned to the core the program
// starts on, the loop build prepare picks (--loop baseline, fma or vfpv4
// forces one). Exit status 0, 1 when the chain cannot be hosted, 2 on a
// wrong argument, 3 when an effect of the chain is not installed (the
// message names the package).
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_input.h"
#include "bench/cpu_counters.h"
#include "bench/lv2_chain.h"
#include "engine/engine_params.h"
#include "engine/loop_variant.h"
#include "engine/voice_engine.h"
#include "framework/fp_control.h"
#include "tools/settings/settings.h"

namespace {

constexpr int32_t kVoices = 12;

struct Options {
    int32_t block = 256;
    int32_t rounds = 9;
    int32_t frames = 1 << 18;
    int32_t rate = 48000;
    int32_t cpu = -1;  // the core the program starts on
    const char* loop = nullptr;
};

bool parseCount(const char* text, int32_t lo, int32_t hi, int32_t& out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
    out = static_cast<int32_t>(v);
    return true;
}

bool parseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = value != nullptr;
        if (arg == "--block") ok = ok && parseCount(value, 1, 8192, o.block);
        else if (arg == "--rounds") ok = ok && parseCount(value, 1, 1000, o.rounds);
        else if (arg == "--frames") ok = ok && parseCount(value, 1, 1 << 24, o.frames);
        else if (arg == "--rate") ok = ok && parseCount(value, 8000, 384000, o.rate);
        else if (arg == "--cpu") ok = ok && parseCount(value, 0, CPU_SETSIZE - 1, o.cpu);
        else if (arg == "--loop") o.loop = value;
        else {
            std::fprintf(stderr, "unknown option %s\n", settings::quoted(arg).c_str());
            return false;
        }
        if (!ok) {
            std::fprintf(stderr, "%s needs %s\n", settings::quoted(arg).c_str(),
                         value == nullptr ? "a value" : ("a value in range, not " + settings::quoted(value)).c_str());
            return false;
        }
        ++i;
    }
    if (o.frames < o.block) o.frames = o.block;
    return true;
}

// Pins the process to one core, so that every pass runs where the others
// ran; the core it is on when none is named.
int32_t pinToCore(int32_t cpu) {
    if (cpu < 0) cpu = sched_getcpu();
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (cpu < 0 || sched_setaffinity(0, sizeof set, &set) != 0) {
        std::fprintf(stderr, "could not pin to core %d (%s): the figures may wander; taskset -c N also pins\n", cpu,
                     std::strerror(errno));
        return -1;
    }
    return cpu;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// One part's figures over the rounds.
struct Part {
    std::vector<double> ns;  // per stereo frame, one per round
    gravemaw::bench::CpuCounters::Reading counts;
};

template <typename F>
void timePass(F&& pass, int32_t frames, const gravemaw::bench::CpuCounters& counters, Part& part) {
    const auto c0 = counters.read();
    const auto t0 = std::chrono::steady_clock::now();
    pass();
    const auto t1 = std::chrono::steady_clock::now();
    const auto c1 = counters.read();
    part.ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / frames);
    part.counts.cycles += c1.cycles - c0.cycles;
    part.counts.instructions += c1.instructions - c0.instructions;
}

std::string counterColumns(const Part& part, int32_t frames, bool counting) {
    if (!counting || part.counts.cycles == 0) return "";
    char text[64];
    const double totalFrames = static_cast<double>(frames) * static_cast<double>(part.ns.size());
    std::snprintf(text, sizeof text, "  %5.2f %8.1f", static_cast<double>(part.counts.instructions) / part.counts.cycles,
                  static_cast<double>(part.counts.instructions) / totalFrames);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parseOptions(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: %s [--block N] [--rounds N] [--frames N] [--rate HZ] [--cpu N] [--loop NAME]\n",
                     argv[0]);
        return 2;
    }
    const int32_t core = pinToCore(o.cpu);
    const float rate = static_cast<float>(o.rate);
    const int32_t frames = o.frames / o.block * o.block;
    const gravemaw::bench::BenchInput input(o.frames);

    std::vector<std::unique_ptr<gravemaw::VoiceEngine>> engines;
    for (int32_t voice = 0; voice < kVoices; ++voice) {
        auto& e = engines.emplace_back(std::make_unique<gravemaw::VoiceEngine>());
        if (!e->prepareEngine(rate)) return 1;
        if (o.loop != nullptr && !gravemaw::bench::selectLoopByName(*e, o.loop)) {
            std::fprintf(stderr, "loop %s is not built for or not supported by this processor\n",
                         settings::quoted(o.loop).c_str());
            return 2;
        }
    }

    std::printf("chain D and the engine at %d Hz in blocks of %d, %d rounds of %d frames, core %d, %s loop\n", o.rate,
                o.block, o.rounds, frames, core, gravemaw::loopVariantName(gravemaw::loopVariantOf(*engines[0])));
    gravemaw::bench::Lv2Chain chain;
    if (!chain.build(rate, o.block, true)) return chain.missingPackage() != nullptr ? 3 : 1;

    gravemaw::bench::CpuCounters counters;
    const bool counting = counters.open();
    if (!counting) std::printf("instructions per cycle: no hardware counters here (%s)\n", counters.why().c_str());

    ovra::ScopedFlushToZero flushToZero;
    std::vector<float> outL(static_cast<size_t>(o.block)), outR(static_cast<size_t>(o.block));
    const auto chainPass = [&] {
        for (int32_t pos = 0; pos + o.block <= frames; pos += o.block)
            chain.run(input.left.data() + pos, input.right.data() + pos, o.block);
    };
    std::vector<gravemaw::EngineParams> params;
    for (int32_t voice = 0; voice < kVoices; ++voice) params.push_back(gravemaw::bench::defaultParams(voice, true));
    const auto voicePass = [&](int32_t voice) {
        gravemaw::VoiceEngine& engine = *engines[static_cast<size_t>(voice)];
        for (int32_t pos = 0; pos + o.block <= frames; pos += o.block)
            engine.processEngine(input.left.data() + pos, input.right.data() + pos, outL.data(), outR.data(), o.block,
                                 params[static_cast<size_t>(voice)]);
    };

    // One pass of each first: the delay lines fill, the caches warm. The
    // chain must have made sound by then, or it is not wired as meant.
    chainPass();
    for (int32_t voice = 0; voice < kVoices; ++voice) voicePass(voice);
    double energy = 0.0;
    for (int32_t i = 0; i < o.block; ++i) {
        const double l = chain.left()[i], r = chain.right()[i];
        energy += l * l + r * r;
    }
    if (!(energy > 0.0) || !std::isfinite(energy)) {
        std::fprintf(stderr, "chain D gave silence or non-finite samples: it is not wired as it should be\n");
        return 1;
    }
    Part chainPart;
    std::vector<Part> voiceParts(kVoices);
    // Every voice's pass right behind a pass of the chain: the ratio of the
    // pair sees the same state of the machine.
    std::vector<std::vector<double>> ratios(kVoices);
    for (int32_t round = 0; round < o.rounds; ++round)
        for (int32_t voice = 0; voice < kVoices; ++voice) {
            Part& part = voiceParts[static_cast<size_t>(voice)];
            timePass(chainPass, frames, counters, chainPart);
            timePass([&] { voicePass(voice); }, frames, counters, part);
            ratios[static_cast<size_t>(voice)].push_back(chainPart.ns.back() / part.ns.back());
        }

    // Per voice: the ratios of the pairs, their median, least and greatest;
    // and the ratio of the two parts' fastest passes.
    const double chainMin = *std::min_element(chainPart.ns.begin(), chainPart.ns.end());
    std::printf("%-10s %17s   %-39s\n", "", "ns per stereo frame", "chain D / voice: rounds, and the minima");
    std::printf("%-10s %8s %8s   %7s %7s %7s %7s %7s%s\n", "part", "min", "median", "median", "min", "max", "spread",
                "at min", counting ? "    ipc insn/frame" : "");
    const std::string chainCounts = counterColumns(chainPart, frames, counting);
    std::printf("%-10s %8.1f %8.1f%s%s\n", "chain D", chainMin, median(chainPart.ns),
                chainCounts.empty() ? "" : "                                          ", chainCounts.c_str());
    std::vector<double> medianRatio(kVoices), lowRatio(kVoices), highRatio(kVoices), voiceMedian(kVoices);
    for (int32_t voice = 0; voice < kVoices; ++voice) {
        const Part& part = voiceParts[static_cast<size_t>(voice)];
        const auto v = static_cast<size_t>(voice);
        medianRatio[v] = median(ratios[v]);
        lowRatio[v] = *std::min_element(ratios[v].begin(), ratios[v].end());
        highRatio[v] = *std::max_element(ratios[v].begin(), ratios[v].end());
        voiceMedian[v] = median(part.ns);
        const double voiceMin = *std::min_element(part.ns.begin(), part.ns.end());
        std::printf("voice %-4d %8.1f %8.1f   %7.2f %7.2f %7.2f %6.1f%% %7.2f%s\n", voice, voiceMin, voiceMedian[v],
                    medianRatio[v], lowRatio[v], highRatio[v], 100.0 * (highRatio[v] - lowRatio[v]) / medianRatio[v],
                    chainMin / voiceMin, counterColumns(part, frames, counting).c_str());
    }
    const auto dearest = static_cast<size_t>(
        std::max_element(voiceMedian.begin() + 1, voiceMedian.end()) - voiceMedian.begin());
    std::printf("chain D / dearest of voices 1-11 (voice %zu): %.2f (median over the rounds, %.2f to %.2f)\n", dearest,
                medianRatio[dearest], lowRatio[dearest], highRatio[dearest]);
    std::printf("chain D / voice 0: %.2f (median over the rounds, %.2f to %.2f)\n", medianRatio[0], lowRatio[0],
                highRatio[0]);
    // Keeps the outputs observable.
    float sum = 0.0f;
    for (int32_t i = 0; i < o.block; ++i) sum += outL[i] + chain.left()[i] - outR[i] - chain.right()[i];
    std::printf("checksum %.6g\n", static_cast<double>(sum));
    return 0;
}
