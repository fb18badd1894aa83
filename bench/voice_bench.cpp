// Cost of the engine per stereo frame: every voice at 44100 and 96000 Hz, at
// block sizes 16 to 1024, with every build of the loop this processor runs
// (loop: 0 baseline, 1 fma, 2 vfpv4), with the block frame's flush-to-zero
// mode.
// Counters: per_frame (CPU time per frame) and realtime (seconds of stereo
// audio rendered per CPU second).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "bench/bench_input.h"
#include "dsp/engine_params.h"
#include "dsp/loop_variant.h"
#include "dsp/voice_engine.h"
#include "framework/fp_control.h"

namespace {

using gravemaw::EngineParams;
using gravemaw::VoiceEngine;

constexpr int32_t kInputFrames = 1 << 16;

void runVoice(benchmark::State& state, bool rasp) {
    const int32_t voice = static_cast<int32_t>(state.range(0));
    const double rate = static_cast<double>(state.range(1));
    const int32_t block = static_cast<int32_t>(state.range(2));
    const auto loop = static_cast<gravemaw::LoopVariant>(state.range(3));

    static const gravemaw::bench::BenchInput input(kInputFrames);
    auto engine = std::make_unique<VoiceEngine>();
    if (!engine->prepareEngine(rate)) {
        state.SkipWithError("no memory for the delay lines");
        return;
    }
    if (!gravemaw::selectLoopVariant(*engine, loop)) {
        state.SkipWithError("loop not built for or not supported by this processor");
        return;
    }
    const EngineParams params = gravemaw::bench::defaultParams(voice, rasp);
    std::vector<float> outL(static_cast<size_t>(block)), outR(static_cast<size_t>(block));

    ovra::ScopedFlushToZero flushToZero;
    // Warm up past the longest echo so the lines hold signal.
    for (int32_t pos = 0; pos + block <= kInputFrames; pos += block)
        engine->processEngine(input.left.data() + pos, input.right.data() + pos, outL.data(), outR.data(), block,
                              params);
    int32_t pos = 0;
    for (auto _ : state) {
        if (pos + block > kInputFrames) pos = 0;
        engine->processEngine(input.left.data() + pos, input.right.data() + pos, outL.data(), outR.data(), block,
                              params);
        benchmark::DoNotOptimize(outL.data());
        benchmark::DoNotOptimize(outR.data());
        benchmark::ClobberMemory();
        pos += block;
    }
    const double frames = static_cast<double>(state.iterations()) * block;
    state.SetItemsProcessed(static_cast<int64_t>(frames));
    // kIsRate divides by the CPU time: seconds of audio per CPU second.
    state.counters["realtime"] = benchmark::Counter(frames / rate, benchmark::Counter::kIsRate);
    // The inverse rate: CPU seconds per frame (printed as ns).
    state.counters["per_frame"] =
        benchmark::Counter(frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Voice(benchmark::State& state) { runVoice(state, true); }
void BM_VoiceRaspOff(benchmark::State& state) { runVoice(state, false); }

BENCHMARK(BM_Voice)
    ->ArgNames({"voice", "rate", "block", "loop"})
    ->ArgsProduct({benchmark::CreateDenseRange(0, 11, 1), {44100, 96000}, {16, 32, 128, 256, 1024}, {0, 1, 2}});
BENCHMARK(BM_VoiceRaspOff)
    ->ArgNames({"voice", "rate", "block", "loop"})
    ->ArgsProduct({{0}, {44100, 96000}, {16, 32, 128, 256, 1024}, {0, 1, 2}});

}  // namespace

BENCHMARK_MAIN();
