// The engine beside chain D (lv2_chain.h: per channel an AM pitch shifter,
// one stereo 24 dB low-pass, per channel a saturator and a delay), hosted
// through lilv in this process, timed on the same input in the same block
// length: rounds in which every voice is timed once, each right behind a
// pass of the chain, so that the machine's drifts reach both sides of a
// ratio alike. Prints ns per stereo frame of each and, per voice, the ratio
// chain D / voice over the rounds.
//
//   lv2_chain [--block N[,N...]] [--rounds N] [--frames N] [--rate HZ] [--cpu N] [--loop NAME]
//
// Defaults: blocks of 256 at 48000 Hz, 9 rounds of 262144 frames, the
// effect's default settings with every voice, pinned to the core the program
// starts on, the loop build prepare picks (--loop baseline, fma or vfpv4
// forces one). With more than one block length (--block 256,16,64,1024) each
// has its own chain and engines, the pairs of every length run one after the
// other, and the cost per frame at each length is also given against the
// first. Exit status 0, 1 when the chain cannot be hosted, 2 on a wrong
// argument, 3 when an effect of the chain is not installed (the message
// names the package).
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
#include "bench/parse_count.h"
#include "dsp/engine_params.h"
#include "dsp/loop_variant.h"
#include "dsp/voice_engine.h"
#include "framework/fp_control.h"
#include "tools/settings/settings.h"

namespace {

constexpr int32_t kVoices = 12;

struct Options {
    std::vector<int32_t> blocks{256};
    int32_t rounds = 9;
    int32_t frames = 1 << 18;
    int32_t rate = 48000;
    int32_t cpu = -1;  // the core the program starts on
    const char* loop = nullptr;
};

using gravemaw::bench::parseCount;

// "256" or "16,256,...": every length once, the first the one the others
// are compared with.
bool parseBlocks(const char* text, std::vector<int32_t>& blocks) {
    blocks.clear();
    std::string rest = text;
    while (true) {
        const size_t comma = rest.find(',');
        int32_t b = 0;
        if (!parseCount(rest.substr(0, comma).c_str(), 1, 8192, b) ||
            std::find(blocks.begin(), blocks.end(), b) != blocks.end() || blocks.size() == 8)
            return false;
        blocks.push_back(b);
        if (comma == std::string::npos) return true;
        rest = rest.substr(comma + 1);
    }
}

bool parseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = value != nullptr;
        if (arg == "--block") ok = ok && parseBlocks(value, o.blocks);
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
    o.frames = std::max(o.frames, *std::max_element(o.blocks.begin(), o.blocks.end()));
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
    std::vector<double> ns;  // per stereo frame, one per pass
    gravemaw::bench::CpuCounters::Reading counts;
    double frames = 0.0;     // over all the passes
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
    part.frames += frames;
}

std::string counterColumns(const Part& part, bool counting) {
    if (!counting || part.counts.cycles == 0) return "";
    char text[64];
    std::snprintf(text, sizeof text, "  %5.2f %8.1f", static_cast<double>(part.counts.instructions) / part.counts.cycles,
                  static_cast<double>(part.counts.instructions) / part.frames);
    return text;
}

// Everything timed at one block length: its own chain and its own engine
// per voice, and what was measured.
struct Setup {
    int32_t block = 0;
    int32_t frames = 0;  // per pass: whole blocks only
    gravemaw::bench::Lv2Chain chain;
    std::vector<std::unique_ptr<gravemaw::VoiceEngine>> engines;
    Part chainPart;
    std::vector<Part> voiceParts = std::vector<Part>(kVoices);
    std::vector<std::vector<double>> ratios = std::vector<std::vector<double>>(kVoices);  // one per pair
};

// The engines and the chain for one block length; the exit status on failure.
// The first one prints the run's settings and the chain's (core -2: not).
int prepare(Setup& s, const Options& o, int32_t core) {
    const bool show = core != -2;
    const float rate = static_cast<float>(o.rate);
    for (int32_t voice = 0; voice < kVoices; ++voice) {
        auto& e = s.engines.emplace_back(std::make_unique<gravemaw::VoiceEngine>());
        if (!e->prepareEngine(rate)) return 1;
        if (o.loop != nullptr && !gravemaw::bench::selectLoopByName(*e, o.loop)) {
            std::fprintf(stderr, "loop %s is not built for or not supported by this processor\n",
                         settings::quoted(o.loop).c_str());
            return 2;
        }
    }
    if (show)
        std::printf("chain D and the engine at %d Hz, %d rounds, core %d, %s loop\n", o.rate, o.rounds, core,
                    gravemaw::loopVariantName(gravemaw::loopVariantOf(*s.engines[0])));
    if (!s.chain.build(rate, s.block, show)) return s.chain.missingPackage() != nullptr ? 3 : 1;
    return 0;
}

// The chain has made sound by the end of the first pass, or it is not wired
// as meant.
bool chainSounds(const Setup& s) {
    double energy = 0.0;
    for (int32_t i = 0; i < s.block; ++i) {
        const double l = s.chain.left()[i], r = s.chain.right()[i];
        energy += l * l + r * r;
    }
    return energy > 0.0 && std::isfinite(energy);
}

struct Spread {
    double median, low, high;
};
Spread spreadOf(const std::vector<double>& v) {
    return {median(v), *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end())};
}
double fastest(const Part& p) { return *std::min_element(p.ns.begin(), p.ns.end()); }

// Per voice: the ratios of the pairs, their median, least and greatest; and
// the ratio of the two parts' fastest passes.
void printTable(const Setup& s, bool counting) {
    std::printf("blocks of %d, %d frames a pass\n", s.block, s.frames);
    std::printf("%-10s %17s   %-39s\n", "", "ns per stereo frame", "chain D / voice: rounds, and the minima");
    std::printf("%-10s %8s %8s   %7s %7s %7s %7s %7s%s\n", "part", "min", "median", "median", "min", "max", "spread",
                "at min", counting ? "    ipc insn/frame" : "");
    const std::string chainCounts = counterColumns(s.chainPart, counting);
    std::printf("%-10s %8.1f %8.1f%s%s\n", "chain D", fastest(s.chainPart), median(s.chainPart.ns),
                chainCounts.empty() ? "" : "                                          ", chainCounts.c_str());
    // The dearest voice by its fastest pass, which a moment of load on the
    // machine does not move.
    std::vector<double> voiceFastest(kVoices);
    for (size_t v = 0; v < kVoices; ++v) {
        const Part& part = s.voiceParts[v];
        const Spread r = spreadOf(s.ratios[v]);
        voiceFastest[v] = fastest(part);
        std::printf("voice %-4zu %8.1f %8.1f   %7.2f %7.2f %7.2f %6.1f%% %7.2f%s\n", v, voiceFastest[v], median(part.ns),
                    r.median, r.low, r.high, 100.0 * (r.high - r.low) / r.median, fastest(s.chainPart) / fastest(part),
                    counterColumns(part, counting).c_str());
    }
    const auto dearest =
        static_cast<size_t>(std::max_element(voiceFastest.begin() + 1, voiceFastest.end()) - voiceFastest.begin());
    for (const size_t v : {dearest, size_t{0}}) {
        const Spread r = spreadOf(s.ratios[v]);
        const std::string which = v == 0 ? "voice 0" : "dearest of voices 1-11 (voice " + std::to_string(v) + ")";
        std::printf("chain D / %s: %.2f (median over the rounds, %.2f to %.2f)\n", which.c_str(), r.median, r.low,
                    r.high);
    }
}

// Cost per frame at each further block length against the first, from the
// passes of one round, which run one right after the other.
void printAgainstFirst(const std::vector<std::unique_ptr<Setup>>& setups, int32_t rounds) {
    const Setup& first = *setups[0];
    // The passes of one part at every length, pair by pair.
    const auto against = [&](auto part) {
        std::string line;
        for (size_t k = 1; k < setups.size(); ++k) {
            const std::vector<double>& base = part(first).ns;
            const std::vector<double>& other = part(*setups[k]).ns;
            std::vector<double> r;
            for (size_t i = 0; i < base.size(); ++i) r.push_back(other[i] / base[i]);
            const Spread sp = spreadOf(r);
            char text[80];
            std::snprintf(text, sizeof text, "  %+6.1f%% %+6.1f%% %+6.1f%% %+6.1f%%", 100.0 * (sp.median - 1.0),
                          100.0 * (sp.low - 1.0), 100.0 * (sp.high - 1.0),
                          100.0 * (fastest(part(*setups[k])) / fastest(part(first)) - 1.0));
            line += text;
        }
        return line;
    };
    std::printf("per frame against blocks of %d over %d rounds: median, least, greatest, and of the fastest passes\n",
                first.block, rounds);
    std::printf("%-10s", "");
    for (size_t k = 1; k < setups.size(); ++k)
        std::printf("  %-31s", ("blocks of " + std::to_string(setups[k]->block)).c_str());
    std::printf("\n%-10s%s\n", "chain D", against([](const Setup& s) -> const Part& { return s.chainPart; }).c_str());
    for (size_t v = 0; v < kVoices; ++v)
        std::printf("voice %-4zu%s\n", v, against([v](const Setup& s) -> const Part& { return s.voiceParts[v]; }).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parseOptions(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: %s [--block N[,N...]] [--rounds N] [--frames N] [--rate HZ] [--cpu N] [--loop NAME]\n",
                     argv[0]);
        return 2;
    }
    const int32_t core = pinToCore(o.cpu);
    const gravemaw::bench::BenchInput input(o.frames);
    std::vector<std::unique_ptr<Setup>> setups;
    for (const int32_t block : o.blocks) {
        Setup& s = *setups.emplace_back(std::make_unique<Setup>());
        s.block = block;
        s.frames = o.frames / block * block;
        if (const int status = prepare(s, o, setups.size() == 1 ? core : -2)) return status;
    }
    gravemaw::bench::CpuCounters counters;
    const bool counting = counters.open();
    if (!counting) std::printf("instructions per cycle: no hardware counters here (%s)\n", counters.why().c_str());

    ovra::ScopedFlushToZero flushToZero;
    std::vector<float> outL(static_cast<size_t>(o.frames)), outR(static_cast<size_t>(o.frames));
    std::vector<gravemaw::EngineParams> params;
    for (int32_t voice = 0; voice < kVoices; ++voice) params.push_back(gravemaw::bench::defaultParams(voice, true));
    const auto chainPass = [&](Setup& s) {
        for (int32_t pos = 0; pos + s.block <= s.frames; pos += s.block)
            s.chain.run(input.left.data() + pos, input.right.data() + pos, s.block);
    };
    const auto voicePass = [&](Setup& s, size_t voice) {
        gravemaw::VoiceEngine& engine = *s.engines[voice];
        for (int32_t pos = 0; pos + s.block <= s.frames; pos += s.block)
            engine.processEngine(input.left.data() + pos, input.right.data() + pos, outL.data(), outR.data(), s.block,
                                 params[voice]);
    };

    // One pass of each first: the delay lines fill, the caches warm.
    for (auto& s : setups) {
        chainPass(*s);
        for (size_t voice = 0; voice < kVoices; ++voice) voicePass(*s, voice);
        if (!chainSounds(*s)) {
            std::fprintf(stderr, "chain D gave silence or non-finite samples: it is not wired as it should be\n");
            return 1;
        }
    }
    // Every voice's pass right behind a pass of the chain at the same block
    // length: the ratio of the pair sees the same state of the machine.
    for (int32_t round = 0; round < o.rounds; ++round)
        for (size_t voice = 0; voice < kVoices; ++voice)
            for (auto& s : setups) {
                timePass([&] { chainPass(*s); }, s->frames, counters, s->chainPart);
                timePass([&] { voicePass(*s, voice); }, s->frames, counters, s->voiceParts[voice]);
                s->ratios[voice].push_back(s->chainPart.ns.back() / s->voiceParts[voice].ns.back());
            }

    for (const auto& s : setups) printTable(*s, counting);
    if (setups.size() > 1) printAgainstFirst(setups, o.rounds);
    // Keeps the outputs observable.
    float sum = 0.0f;
    for (const auto& s : setups)
        for (int32_t i = 0; i < s->block; ++i) sum += outL[i] + s->chain.left()[i] - outR[i] - s->chain.right()[i];
    std::printf("checksum %.6g\n", static_cast<double>(sum));
    return 0;
}
