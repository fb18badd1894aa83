// Renders one voice over a fixed number of frames, for an instruction count
// under callgrind (devkit/scripts/instructions-per-frame.sh counts only what runs inside
// processEngine, so preparation and input generation stay out of the figure)
// or under qemu with devkit/qemu-insn's counter, which counts between the two
// marks around the render.
//
//   instructions_per_frame VOICE [FRAMES [RATE [BLOCK [RASP [LOOP]]]]]
//
// Defaults: 88200 frames at 44100 Hz in blocks of 256, Rasp on, the effect's
// default parameters, the loop build prepare picks (LOOP: baseline, fma or
// vfpv4 forces one).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_input.h"
#include "bench/count_marks.h"
#include "dsp/engine_params.h"
#include "dsp/loop_variant.h"
#include "dsp/voice_engine.h"
#include "framework/fp_control.h"

using gravemaw::bench::markCountStart;
using gravemaw::bench::markCountStop;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s VOICE [FRAMES [RATE [BLOCK [RASP [LOOP]]]]]\n", argv[0]);
        return 2;
    }
    const int32_t voice = std::atoi(argv[1]);
    const int32_t frames = argc > 2 ? std::atoi(argv[2]) : 88200;
    const double rate = argc > 3 ? std::atof(argv[3]) : 44100.0;
    const int32_t block = argc > 4 ? std::atoi(argv[4]) : 256;
    const bool rasp = argc > 5 ? std::atoi(argv[5]) != 0 : true;
    if (frames < 1 || block < 1) return 2;

    const gravemaw::bench::BenchInput input(frames);
    auto engine = std::make_unique<gravemaw::VoiceEngine>();
    if (!engine->prepareEngine(rate)) return 1;
    if (argc > 6) {
        if (!gravemaw::bench::selectLoopByName(*engine, argv[6])) {
            std::fprintf(stderr, "loop %s is not built for or not supported by this processor\n", argv[6]);
            return 3;
        }
    }
    const gravemaw::EngineParams p = gravemaw::bench::defaultParams(voice, rasp);

    std::vector<float> outL(static_cast<size_t>(frames)), outR(static_cast<size_t>(frames));
    {
        ovra::ScopedFlushToZero flushToZero;
        markCountStart();
        for (int32_t pos = 0; pos < frames; pos += block) {
            const int32_t n = frames - pos < block ? frames - pos : block;
            engine->processEngine(input.left.data() + pos, input.right.data() + pos, outL.data() + pos,
                                  outR.data() + pos, n, p);
        }
        markCountStop();
    }
    // Keeps the render observable.
    float sum = 0.0f;
    for (int32_t i = 0; i < frames; ++i) sum += outL[i] - outR[i];
    std::printf("voice %d: %d frames, %s loop, checksum %.6g\n", voice, frames,
                gravemaw::loopVariantName(gravemaw::loopVariantOf(*engine)), static_cast<double>(sum));
    return 0;
}
