// The offline side of the session round trip test. A host keeps feeding
// silence to an effect from its last switch-on until the first exported
// frame, for a number of blocks that depends on wall-clock time. So an export
// through Gravemaw should equal the offline rendering
//     reset, N blocks of silence, then the input (all in the host's block size)
// for one N. This program loads the plug-in, applies the settings, and finds
// that N.
//
// One instance runs through the silent blocks. Before each block a child
// process is forked: it inherits the instance exactly as it is after that
// many silent blocks, renders the input and compares with the export, giving
// up at the first sample off by more than the tolerance. The search thus
// costs one silent block per candidate instead of N.
//
// usage: daw_offline_render render PLUGIN SETTINGS INPUT EXPORT RATE BLOCK MAX_N TOLERANCE
//   SETTINGS  chunk:FILE    a state chunk's bytes, applied as a host restores a session
//             entries:FILE  lines "INDEX TEXT", each typed into that parameter's text
//                           entry of a fresh instance (plain units, choice names)
//   INPUT     the input, interleaved stereo 32-bit floats
//   EXPORT    the host's export, the same layout; it may be shorter than the input
// Prints "match N MAX_DIFF" and exits 0 for the first N that matches every
// exported frame; otherwise prints "none BEST_N FRAMES_MATCHED MAX_DIFF" for
// the candidate that matched the most leading frames, and exits 1.
//
// usage: daw_offline_render text PLUGIN INDEX VALUE...
// Sets the parameter to each normalized VALUE in turn and prints a line
// "DISPLAY<TAB>LABEL": the plug-in's value text and unit, the two texts a host
// shows for it.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "testhost/test_host.h"
#include "tests/support/forked_trial.h"

namespace {

struct Outcome {
    uint64_t framesMatched = 0;  // leading frames within the tolerance
    double maxDiff = 0.0;        // the largest difference over them
};

struct Job {
    std::vector<float> inL, inR;  // deinterleaved input
    std::vector<float> exported;  // interleaved export
    int32_t block = 0;
    double tolerance = 0.0;
};

// Renders the input from the instance's current state and compares.
Outcome renderAndCompare(testhost::Instance& fx, const Job& job) {
    const size_t n = static_cast<size_t>(job.block);
    const size_t frames = job.exported.size() / 2;
    std::vector<float> inL(n), inR(n), outL(n), outR(n);
    Outcome out;
    for (size_t pos = 0; pos < frames; pos += n) {
        // Past the end of the input the host's track plays silence.
        for (size_t i = 0; i < n; ++i) {
            inL[i] = pos + i < job.inL.size() ? job.inL[pos + i] : 0.0f;
            inR[i] = pos + i < job.inR.size() ? job.inR[pos + i] : 0.0f;
        }
        float* ins[2] = {inL.data(), inR.data()};
        float* outs[2] = {outL.data(), outR.data()};
        fx.processReplacing(ins, outs, job.block);
        for (size_t i = 0; i < n && pos + i < frames; ++i) {
            const double dl = std::fabs(static_cast<double>(outL[i]) - job.exported[2 * (pos + i)]);
            const double dr = std::fabs(static_cast<double>(outR[i]) - job.exported[2 * (pos + i) + 1]);
            const double d = dl > dr ? dl : dr;
            if (!(d <= job.tolerance)) return out;  // a NaN fails too
            if (d > out.maxDiff) out.maxDiff = d;
            out.framesMatched = pos + i + 1;
        }
    }
    return out;
}

// Runs renderAndCompare in a forked child, so the instance here is untouched.
bool tryInChild(testhost::Instance& fx, const Job& job, Outcome& result) {
    return testsupport::inForkedChild([&] { return renderAndCompare(fx, job); }, result);
}

// Applies SETTINGS (chunk:FILE or entries:FILE) to a switched-off instance.
bool applySettings(testhost::Instance& fx, const std::string& settings) {
    const size_t colon = settings.find(':');
    if (colon == std::string::npos) return false;
    const std::string kind = settings.substr(0, colon);
    const std::string path = settings.substr(colon + 1);
    if (kind == "chunk") {
        const std::vector<uint8_t> chunk = testsupport::readBytes(path.c_str());
        return !chunk.empty() && fx.setChunk(chunk);
    }
    if (kind != "entries") return false;
    std::ifstream f(path);
    if (!f) return false;
    std::string line;
    int applied = 0;
    while (std::getline(f, line)) {
        if (line.empty()) continue;
        const size_t space = line.find(' ');
        if (space == std::string::npos) return false;
        const int32_t index = static_cast<int32_t>(std::strtol(line.substr(0, space).c_str(), nullptr, 10));
        if (index < 0 || index >= fx.record().i32(fx.record().layout().numParams)) return false;
        if (!fx.setText(index, line.substr(space + 1).c_str())) {
            std::fprintf(stderr, "the plug-in refused \"%s\" for parameter %d\n", line.c_str() + space + 1, index);
            return false;
        }
        ++applied;
    }
    return applied > 0;
}

int texts(int argc, char** argv) {
    testhost::Library lib(argv[2]);
    if (!lib.ok()) {
        std::fprintf(stderr, "%s\n", lib.error().c_str());
        return 2;
    }
    testhost::Instance fx(lib, nullptr);
    if (!fx.ok()) return 2;
    const int32_t index = static_cast<int32_t>(std::strtol(argv[3], nullptr, 10));
    if (index < 0 || index >= fx.record().i32(fx.record().layout().numParams)) return 2;
    for (int i = 4; i < argc; ++i) {
        fx.setParameter(index, std::strtof(argv[i], nullptr));
        std::printf("%s\t%s\n", fx.text(vst::op::GetParamDisplay, index).c_str(),
                    fx.text(vst::op::GetParamLabel, index).c_str());
    }
    return 0;
}

int render(char** argv) {
    testhost::Library lib(argv[2]);
    if (!lib.ok()) {
        std::fprintf(stderr, "%s\n", lib.error().c_str());
        return 2;
    }
    const std::vector<float> input = testsupport::readFloats(argv[4]);
    Job job;
    job.exported = testsupport::readFloats(argv[5]);
    const float rate = std::strtof(argv[6], nullptr);
    job.block = static_cast<int32_t>(std::strtol(argv[7], nullptr, 10));
    const int maxN = static_cast<int>(std::strtol(argv[8], nullptr, 10));
    job.tolerance = std::strtod(argv[9], nullptr);
    if (input.size() < 2 || job.exported.size() < 2 || job.block < 1 || maxN < 0 || rate <= 0.0f) {
        std::fprintf(stderr, "bad arguments or empty files\n");
        return 2;
    }
    job.inL.resize(input.size() / 2);
    job.inR.resize(input.size() / 2);
    for (size_t i = 0; i < job.inL.size(); ++i) {
        job.inL[i] = input[2 * i];
        job.inR[i] = input[2 * i + 1];
    }

    testhost::HostScript script;
    script.record = false;
    testhost::Instance fx(lib, &script);
    if (!fx.ok()) {
        std::fprintf(stderr, "the plug-in gave no effect\n");
        return 2;
    }
    fx.setSampleRate(rate);
    fx.setBlockSize(job.block);
    if (!applySettings(fx, argv[3])) {
        std::fprintf(stderr, "the settings %s were not applied\n", argv[3]);
        return 2;
    }
    fx.switchOn();

    const uint64_t frames = job.exported.size() / 2;
    const size_t n = static_cast<size_t>(job.block);
    std::vector<float> zeroL(n, 0.0f), zeroR(n, 0.0f), outL(n), outR(n);
    int bestN = -1;
    Outcome best;
    for (int silentBlocks = 0; silentBlocks <= maxN; ++silentBlocks) {
        Outcome o;
        if (!tryInChild(fx, job, o)) {
            std::fprintf(stderr, "the render for N=%d did not complete\n", silentBlocks);
            return 2;
        }
        if (o.framesMatched == frames) {
            std::printf("match %d %.9g\n", silentBlocks, o.maxDiff);
            return 0;
        }
        if (bestN < 0 || o.framesMatched > best.framesMatched) {
            bestN = silentBlocks;
            best = o;
        }
        float* ins[2] = {zeroL.data(), zeroR.data()};
        float* outs[2] = {outL.data(), outR.data()};
        fx.processReplacing(ins, outs, job.block);
    }
    std::printf("none %d %llu %.9g\n", bestN, static_cast<unsigned long long>(best.framesMatched), best.maxDiff);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 10 && std::strcmp(argv[1], "render") == 0) return render(argv);
    if (argc >= 5 && std::strcmp(argv[1], "text") == 0) return texts(argc, argv);
    std::fprintf(stderr,
                 "usage: %s render PLUGIN SETTINGS INPUT EXPORT RATE BLOCK MAX_N TOLERANCE\n"
                 "       %s text PLUGIN INDEX VALUE...\n",
                 argv[0], argv[0]);
    return 2;
}
