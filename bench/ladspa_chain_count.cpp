// Runs the LADSPA chain of ladspa_chain.h over the benchmarks' input, for an
// instruction count under qemu with devkit/qemu-insn's counter, which counts
// between the two marks around the render; built for every target, so that
// the chain of the target's own Debian packages runs under the same counter
// as the voices (bench/chain-ratio.sh).
//
//   ladspa_chain_count LADSPA_DIR chain|host [FRAMES [RATE [BLOCK]]]
//
// "host" runs the same loop with the effects left out: the host's own cost,
// which the count of "chain" includes and the script subtracts. Defaults as
// instructions_per_frame's: 22050 frames at 44100 Hz in blocks of 256.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/bench_input.h"
#include "bench/count_marks.h"
#include "bench/ladspa_chain.h"
#include "framework/fp_control.h"

using gravemaw::bench::markCountStart;
using gravemaw::bench::markCountStop;

int main(int argc, char** argv) {
    if (argc < 3 || (std::strcmp(argv[2], "chain") != 0 && std::strcmp(argv[2], "host") != 0)) {
        std::fprintf(stderr, "usage: %s LADSPA_DIR chain|host [FRAMES [RATE [BLOCK]]]\n", argv[0]);
        return 2;
    }
    const bool effects = std::strcmp(argv[2], "chain") == 0;
    const int32_t frames = argc > 3 ? std::atoi(argv[3]) : 22050;
    const float rate = argc > 4 ? static_cast<float>(std::atof(argv[4])) : 44100.0f;
    const int32_t block = argc > 5 ? std::atoi(argv[5]) : 256;
    if (frames < 1 || block < 1 || !(rate > 0.0f)) return 2;

    const gravemaw::bench::BenchInput input(frames);
    gravemaw::bench::LadspaChain chain;
    if (!chain.build(argv[1], rate, block, false)) {
        std::fprintf(stderr, "could not host the chain from %s (Debian packages swh-plugins and tap-plugins)\n",
                     argv[1]);
        return 1;
    }
    float sum = 0.0f;
    {
        ovra::ScopedFlushToZero flushToZero;
        markCountStart();
        for (int32_t pos = 0; pos < frames; pos += block) {
            const int32_t n = frames - pos < block ? frames - pos : block;
            chain.run(input.left.data() + pos, input.right.data() + pos, n, effects);
            sum += chain.left()[0] - chain.right()[0];
        }
        markCountStop();
    }
    std::printf("%s: %d frames, checksum %.6g\n", argv[2], frames, static_cast<double>(sum));
    return 0;
}
