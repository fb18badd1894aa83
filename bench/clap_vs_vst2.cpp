// The CLAP way in beside the VST 2.x library of the same build: both hosted
// in this process on the same input, at the same rate and block length, with
// a transport to read each block as a host gives one, timed in rounds in
// which each runs right behind the other, so that the machine's drifts reach
// both sides of the ratio alike. Prints ns per stereo frame of each, per
// round and as medians, and the ratio CLAP / VST 2.x of the medians.
//
//   clap_vs_vst2 [--block N] [--rounds N] [--frames N] [--voice K]
//
// Defaults: blocks of 256 at 48000 Hz, 9 rounds of 262144 frames, voice 0
// at the other defaults. The binaries are this build's (GRAVEMAW_PLUGIN and
// GRAVEMAW_CLAP override them). Exit status 0, 1 when a binary cannot be
// hosted, 2 on a wrong argument.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/bench_input.h"
#include "bench/parse_count.h"
#include "testhost/clap_host.h"
#include "testhost/test_host.h"

namespace {

constexpr double kRate = 48000.0;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int32_t block = 256, rounds = 9, frames = 1 << 18, voice = 0;
    for (int i = 1; i < argc; ++i) {
        struct Option {
            const char* name;
            int32_t* value;
            int32_t lo, hi;
        };
        const Option options[] = {{"--block", &block, 1, 8192},
                                  {"--rounds", &rounds, 1, 1000},
                                  {"--frames", &frames, 1024, 1 << 26},
                                  {"--voice", &voice, 0, 11}};
        const Option* o = nullptr;
        for (const Option& c : options)
            if (std::strcmp(argv[i], c.name) == 0) o = &c;
        if (o == nullptr || i + 1 >= argc || !gravemaw::bench::parseCount(argv[i + 1], o->lo, o->hi, *o->value)) {
            std::fprintf(stderr, "clap_vs_vst2: %s%s%s is not an option with a whole number in its range "
                                 "(--block 1..8192, --rounds 1..1000, --frames 1024..67108864, --voice 0..11)\n",
                         argv[i], i + 1 < argc ? " " : "", i + 1 < argc ? argv[i + 1] : "");
            return 2;
        }
        ++i;
    }

    const testhost::Library& vstLib = testhost::pluginUnderTest();
    const testhost::ClapLibrary& clapLib = testhost::clapUnderTest();
    if (!vstLib.ok() || !clapLib.ok()) {
        std::fprintf(stderr, "clap_vs_vst2: cannot host %s\n", !vstLib.ok() ? vstLib.error().c_str() : clapLib.error().c_str());
        return 1;
    }
    const gravemaw::bench::BenchInput input(frames);
    std::vector<float> inL = input.left, inR = input.right, outL(static_cast<size_t>(frames)), outR(outL);

    testhost::HostScript host;
    host.record = false;
    vst::VstTimeInfo time{};
    time.sampleRate = kRate;
    time.tempo = 120.0;
    time.flags = vst::kTimePlaying | vst::kTimeTempoValid | vst::kTimePpqValid;
    host.timeInfo = &time;
    testhost::Instance vst2(vstLib, &host);
    vst2.setSampleRate(static_cast<float>(kRate));
    vst2.setBlockSize(block);
    vst2.setParameter(1, static_cast<float>(voice) / 11.0f);
    vst2.switchOn();

    testhost::ClapInstance clap(clapLib, testhost::kClapEffectId);
    if (!clap.ok() || !clap.activate(kRate, 1, static_cast<uint32_t>(block)) || !clap.startProcessing()) {
        std::fprintf(stderr, "clap_vs_vst2: the CLAP plug-in did not start\n");
        return 1;
    }
    clap.setValue(1, voice);
    clap::EventTransport transport{};
    transport.header.size = sizeof transport;
    transport.header.type = clap::kEventTransport;
    transport.flags = clap::kTransportHasTempo | clap::kTransportIsPlaying | clap::kTransportHasBeatsTimeline;
    transport.tempo = 120.0;

    using Clock = std::chrono::steady_clock;
    const auto vstPass = [&] {
        const auto t0 = Clock::now();
        for (int32_t pos = 0; pos < frames; pos += block) {
            const int32_t n = std::min(block, frames - pos);
            float* ins[2] = {inL.data() + pos, inR.data() + pos};
            float* outs[2] = {outL.data() + pos, outR.data() + pos};
            time.samplePos += n;
            vst2.processReplacing(ins, outs, n);
        }
        return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / frames;
    };
    const auto clapPass = [&] {
        const auto t0 = Clock::now();
        for (int32_t pos = 0; pos < frames; pos += block) {
            const int32_t n = std::min(block, frames - pos);
            transport.songPosBeats += static_cast<int64_t>(n) * 2147483648LL / 24000;
            clap.process(inL.data() + pos, inR.data() + pos, outL.data() + pos, outR.data() + pos,
                         static_cast<uint32_t>(n), nullptr, &transport);
        }
        return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / frames;
    };
    vstPass();
    clapPass();  // both warm

    std::vector<double> vstTimes, clapTimes;
    std::printf("voice %d, blocks of %d at %.0f Hz, %d frames a pass\n", voice, block, kRate, frames);
    std::printf("round   VST 2.x ns/frame   CLAP ns/frame   CLAP / VST 2.x\n");
    for (int32_t r = 0; r < rounds; ++r) {
        // Which goes first alternates, so neither always runs on a warmer cache.
        double v, c;
        if (r % 2 == 0) {
            v = vstPass();
            c = clapPass();
        } else {
            c = clapPass();
            v = vstPass();
        }
        vstTimes.push_back(v);
        clapTimes.push_back(c);
        std::printf("%5d   %16.2f   %13.2f   %14.3f\n", r + 1, v, c, c / v);
    }
    const double v = median(vstTimes), c = median(clapTimes);
    std::printf("median  %16.2f   %13.2f   %14.3f\n", v, c, c / v);
    return 0;
}
