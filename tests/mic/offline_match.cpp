// The offline side of the virtual microphone test. PipeWire runs the LV2
// plug-in once per cycle on the daemon's quantum, from the filter's switch-on,
// through silence until the played file reaches it, then through the file. So
// the recording of the virtual microphone should equal the offline render
//     activate, N blocks of silence, then s frames of silence and the input,
//     all cut into blocks of the quantum
// for one N, where s is where in its cycle the file arrived (the recording
// starts at a cycle's start, so s is the recording's first sounding frame
// modulo the quantum). This program loads the plug-in from its bundle, sets
// the nine controls, and finds that N; with a control change it also finds
// the block at which the change reached the plug-in.
//
// One instance runs through the silent blocks. Before each block a child
// process is forked that inherits the instance as it is after that many
// blocks, renders the rest and compares, giving up at the first sample whose
// bits differ. The search thus costs one silent block per candidate.
//
// usage: mic_offline_match BUNDLE INPUT RECORDING RATE BLOCK MAX_N CONTROLS [CHANGE [GAINS]]
//   INPUT      the played file, interleaved stereo 32-bit floats
//   RECORDING  the virtual microphone's recording, the same layout
//   CONTROLS   the nine control values in port order, comma-separated
//   CHANGE     PORT=VALUE: one control change somewhere in the recording; or
//              "none" with GAINS, for a recording without a change
//   GAINS      BEFORE,AFTER: the match stage's gain after the plug-in before
//              the change and from the block of the change on, applied as
//              the microphone's mixer applies it (so a gain that changed in
//              another block than the control does not match)
// Every recorded frame from the file's arrival to the end of the input is
// compared. Prints, on a full match,
//   match N S START FRAMES [CHANGE_BLOCK]
// (START: the recording's frame where the file arrived; CHANGE_BLOCK counts
// blocks from the one the file arrived in) and exits 0. Otherwise prints
//   none N FRAMES_MATCHED FRAMES MAX_DIFF DIFF_DB
// for the candidate that matched the most leading frames, with its largest
// difference and the difference's level against the recording's over all
// compared frames, and exits 1. Exit 2: bad arguments or files.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lv2/ports.h"
#include "testhost/lv2_host.h"
#include "tests/support/forked_trial.h"

namespace {

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct Outcome {
    uint64_t framesMatched = 0;  // leading frames with the same bits
    uint64_t framesCompared = 0;
    double maxDiff = 0.0;        // over every compared frame (full runs only)
    double sumDiff2 = 0.0, sumRef2 = 0.0;
    int32_t changeBlock = -1;    // the block the change went in at, when searched
};

struct Job {
    std::vector<float> inL, inR;  // deinterleaved input
    std::vector<float> rec;       // interleaved recording
    uint64_t start = 0;           // the recording's frame where the file arrived
    uint64_t offset = 0;          // s: frames of silence before it in its block
    uint32_t block = 0;
    bool hasChange = false;
    uint32_t changePort = 0;
    float changeValue = 0.0f;
    float gainAfter = 1.0f;  // the match stage's gain from the change on
};

// The match stage's mixer: the sample on two inputs at half the gain each;
// at a gain of 1 the sample as it is.
float matchStage(float x, float gain) {
    if (gain == 1.0f) return x;
    const float half = gain * 0.5f;
    return x * half + x * half;
}

// One instance with its controls; the audio ports are connected per block.
struct Effect {
    Effect(const testhost::Lv2Library& lib, double rate) : fx(lib, lv2port::kPluginUri, rate) {}
    void connectControls() {
        for (uint32_t i = 0; i < lv2port::kNumControls; ++i) fx.connect(i, &controls[i]);
    }
    void run(float* inL, float* inR, float* outL, float* outR, uint32_t n) {
        fx.connect(lv2port::kInputLeft, inL);
        fx.connect(lv2port::kInputRight, inR);
        fx.connect(lv2port::kOutputLeft, outL);
        fx.connect(lv2port::kOutputRight, outR);
        fx.run(n);
    }
    testhost::Lv2Instance fx;
    float controls[lv2port::kNumControls] = {};
    float gain = 1.0f;  // the match stage's, after the plug-in
};

// Frames of the input's stream (s frames of silence, then the input) that the
// recording holds, from the block the file arrived in.
uint64_t streamFrames(const Job& job) {
    const uint64_t recorded = job.rec.size() / 2 - (job.start - job.offset);
    const uint64_t wanted = job.offset + job.inL.size();
    return recorded < wanted ? recorded : wanted;
}

// Renders the stream from block `fromBlock` on and compares it with the
// recording. With `full` it goes on past the first difference to measure it;
// with `forkChangeFrom` >= 0 it tries the change before each block from there
// on in a child of its own and stops at the first that matches everything.
Outcome renderAndCompare(Effect& fx, const Job& job, uint32_t fromBlock, bool full, int32_t forkChangeFrom);

// renderAndCompare in a forked child, so the instance here is untouched;
// with `changeFirst` the control change is made before the first block.
bool inChild(Effect& fx, const Job& job, uint32_t fromBlock, bool full, int32_t forkChangeFrom, Outcome& result,
             bool changeFirst) {
    return testsupport::inForkedChild(
        [&] {
            if (changeFirst) {
                fx.controls[job.changePort] = job.changeValue;
                fx.gain = job.gainAfter;
            }
            return renderAndCompare(fx, job, fromBlock, full, forkChangeFrom);
        },
        result);
}

Outcome renderAndCompare(Effect& fx, const Job& job, uint32_t fromBlock, bool full, int32_t forkChangeFrom) {
    const uint32_t n = job.block;
    const uint64_t frames = streamFrames(job);
    const uint64_t recBase = job.start - job.offset;  // the recording's frame of stream frame 0
    std::vector<float> inL(n), inR(n), outL(n), outR(n);
    Outcome out;
    out.framesMatched = static_cast<uint64_t>(fromBlock) * n;
    bool matching = true;
    for (uint64_t pos = static_cast<uint64_t>(fromBlock) * n; pos < frames; pos += n) {
        const uint32_t b = static_cast<uint32_t>(pos / n);
        if (forkChangeFrom >= 0 && b >= static_cast<uint32_t>(forkChangeFrom)) {
            Outcome tried;
            if (inChild(fx, job, b, false, -1, tried, true) && tried.framesMatched == frames) {
                tried.changeBlock = static_cast<int32_t>(b);
                return tried;
            }
        }
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t k = pos + i;  // stream frame
            const bool inFile = k >= job.offset && k - job.offset < job.inL.size();
            inL[i] = inFile ? job.inL[k - job.offset] : 0.0f;
            inR[i] = inFile ? job.inR[k - job.offset] : 0.0f;
        }
        fx.run(inL.data(), inR.data(), outL.data(), outR.data(), n);
        for (uint32_t i = 0; i < n; ++i) {
            outL[i] = matchStage(outL[i], fx.gain);
            outR[i] = matchStage(outR[i], fx.gain);
        }
        for (uint32_t i = 0; i < n && pos + i < frames; ++i) {
            const float rl = job.rec[2 * (recBase + pos + i)], rr = job.rec[2 * (recBase + pos + i) + 1];
            const bool same = sameBits(outL[i], rl) && sameBits(outR[i], rr);
            if (matching && same) {
                out.framesMatched = pos + i + 1;
            } else if (matching) {
                matching = false;
                if (!full) return out;
            }
            const double dl = static_cast<double>(outL[i]) - rl, dr = static_cast<double>(outR[i]) - rr;
            out.maxDiff = std::fmax(out.maxDiff, std::fmax(std::fabs(dl), std::fabs(dr)));
            if (std::isnan(dl) || std::isnan(dr)) out.maxDiff = INFINITY;
            out.sumDiff2 += dl * dl + dr * dr;
            out.sumRef2 += static_cast<double>(rl) * rl + static_cast<double>(rr) * rr;
            ++out.framesCompared;
        }
    }
    return out;
}

bool parseControls(const char* text, float* controls) {
    const char* p = text;
    for (uint32_t i = 0; i < lv2port::kNumControls; ++i) {
        char* end = nullptr;
        controls[i] = std::strtof(p, &end);
        if (end == p) return false;
        p = end;
        if (i + 1 < lv2port::kNumControls) {
            if (*p != ',') return false;
            ++p;
        }
    }
    return *p == '\0';
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 8 || argc > 10) {
        std::fprintf(stderr, "usage: %s BUNDLE INPUT RECORDING RATE BLOCK MAX_N CONTROLS [PORT=VALUE [BEFORE,AFTER]]\n",
                     argv[0]);
        return 2;
    }
    testhost::Lv2Library lib(argv[1]);
    if (!lib.ok()) {
        std::fprintf(stderr, "%s\n", lib.error().c_str());
        return 2;
    }
    const std::vector<float> input = testsupport::readFloats(argv[2]);
    Job job;
    job.rec = testsupport::readFloats(argv[3]);
    const double rate = std::strtod(argv[4], nullptr);
    const long block = std::strtol(argv[5], nullptr, 10);
    const long maxN = std::strtol(argv[6], nullptr, 10);
    if (input.size() < 2 || job.rec.size() < 2 || block < 1 || block > 65536 || maxN < 0 || !(rate > 0.0)) {
        std::fprintf(stderr, "bad arguments or empty files\n");
        return 2;
    }
    job.block = static_cast<uint32_t>(block);
    Effect fx(lib, rate);
    if (!fx.fx.ok() || !parseControls(argv[7], fx.controls)) {
        std::fprintf(stderr, "no instance, or CONTROLS is not nine numbers\n");
        return 2;
    }
    float gainBefore = 1.0f;
    if (argc == 10) {
        char* end = nullptr;
        gainBefore = std::strtof(argv[9], &end);
        if (end == argv[9] || *end != ',') {
            std::fprintf(stderr, "GAINS is BEFORE,AFTER\n");
            return 2;
        }
        const char* after = end + 1;
        job.gainAfter = std::strtof(after, &end);
        if (end == after || *end != '\0') {
            std::fprintf(stderr, "GAINS is BEFORE,AFTER\n");
            return 2;
        }
    }
    fx.gain = gainBefore;
    if (argc >= 9 && std::strcmp(argv[8], "none") == 0) {
        if (argc != 10 || job.gainAfter != gainBefore) {
            std::fprintf(stderr, "CHANGE none goes with GAINS G,G\n");
            return 2;
        }
    } else if (argc >= 9) {
        char* end = nullptr;
        const unsigned long port = std::strtoul(argv[8], &end, 10);
        if (end == argv[8] || *end != '=' || port >= lv2port::kNumControls) {
            std::fprintf(stderr, "CHANGE is PORT=VALUE\n");
            return 2;
        }
        job.hasChange = true;
        job.changePort = static_cast<uint32_t>(port);
        job.changeValue = std::strtof(end + 1, nullptr);
    }
    job.inL.resize(input.size() / 2);
    job.inR.resize(input.size() / 2);
    for (size_t i = 0; i < job.inL.size(); ++i) {
        job.inL[i] = input[2 * i];
        job.inR[i] = input[2 * i + 1];
    }
    // The file arrived at the first sounding frame: silence in gives exact
    // silence out (checked on every silent block below), and the input's
    // first frame sounds.
    const uint64_t recFrames = job.rec.size() / 2;
    uint64_t first = 0;
    while (first < recFrames && job.rec[2 * first] == 0.0f && job.rec[2 * first + 1] == 0.0f) ++first;
    if (first == recFrames) {
        std::printf("none -1 0 0 0 0\n");
        std::fprintf(stderr, "the recording is silent\n");
        return 1;
    }
    job.start = first;
    job.offset = first % job.block;

    fx.connectControls();
    fx.fx.activate();
    const uint32_t n = job.block;
    std::vector<float> zeroL(n, 0.0f), zeroR(n, 0.0f), outL(n), outR(n);
    const uint64_t frames = streamFrames(job);
    long bestN = -1;
    Outcome best;
    for (long silentBlocks = 0; silentBlocks <= maxN; ++silentBlocks) {
        Outcome o;
        if (!inChild(fx, job, 0, false, -1, o, false)) {
            std::fprintf(stderr, "the render for N=%ld did not complete\n", silentBlocks);
            return 2;
        }
        if (o.framesMatched == frames && !job.hasChange) {
            std::printf("match %ld %llu %llu %llu\n", silentBlocks, static_cast<unsigned long long>(job.offset),
                        static_cast<unsigned long long>(job.start), static_cast<unsigned long long>(frames));
            return 0;
        }
        if (bestN < 0 || o.framesMatched > best.framesMatched) {
            bestN = silentBlocks;
            best = o;
        }
        fx.run(zeroL.data(), zeroR.data(), outL.data(), outR.data(), n);
        for (uint32_t i = 0; i < n; ++i) {
            if (outL[i] != 0.0f || outR[i] != 0.0f) {
                std::fprintf(stderr, "silence in gave sound out after %ld blocks\n", silentBlocks);
                return 2;
            }
        }
    }

    // Back to the best candidate: a fresh instance through the same silent
    // blocks, so that the change search and the measurement start from it.
    Effect again(lib, rate);
    std::memcpy(again.controls, fx.controls, sizeof again.controls);
    again.gain = gainBefore;
    again.connectControls();
    again.fx.activate();
    for (long k = 0; k < bestN; ++k) again.run(zeroL.data(), zeroR.data(), outL.data(), outR.data(), n);
    if (job.hasChange && best.framesMatched > 0) {
        // The change cannot have come later than the block of the first
        // difference; a voice change may sound the same for a while, so the
        // search goes back a few blocks before it.
        const int32_t firstDiffBlock = static_cast<int32_t>(best.framesMatched / n);
        const int32_t from = firstDiffBlock > 32 ? firstDiffBlock - 32 : 0;
        Outcome o;
        if (inChild(again, job, 0, false, from, o, false) && o.changeBlock >= 0 && o.framesMatched == frames) {
            std::printf("match %ld %llu %llu %llu %d\n", bestN, static_cast<unsigned long long>(job.offset),
                        static_cast<unsigned long long>(job.start), static_cast<unsigned long long>(frames),
                        o.changeBlock);
            return 0;
        }
    }
    Outcome measured;
    if (!inChild(again, job, 0, true, -1, measured, false)) {
        std::fprintf(stderr, "the measuring render did not complete\n");
        return 2;
    }
    const double db = measured.sumDiff2 > 0.0 && measured.sumRef2 > 0.0
                          ? 10.0 * std::log10(measured.sumDiff2 / measured.sumRef2)
                          : (measured.sumDiff2 > 0.0 ? INFINITY : -INFINITY);
    std::printf("none %ld %llu %llu %.9g %.2f\n", bestN, static_cast<unsigned long long>(best.framesMatched),
                static_cast<unsigned long long>(frames), measured.maxDiff, db);
    return 1;
}
