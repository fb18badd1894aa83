// One render: an input through one plug-in instance into one output's
// temporary, at the plug-in's rate, with the tail and the plug-in's latency.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/host/vst2_host.h"
#include "tools/render/audio_file.h"
#include "tools/render/effect.h"
#include "tools/render/loudness.h"
#include "tools/render/plan.h"

namespace render {

extern std::atomic<bool> gStop;  // a failed job: every render stops

struct Result {
    int64_t frames = 0;
    int channels = 0, rate = 0, pluginRate = 0;
    double peak = 0.0, sumSquares = 0.0, processSeconds = 0.0;
    std::vector<std::string> display;  // every parameter's text as rendered
    Loudness loudness;                 // of the output, with --json or --loudness
    // --loudness: the render's loudness before the gain, the gain and
    // whether the true-peak ceiling lowered it.
    Loudness measured;
    double gainDb = 0.0, matchDb = 0.0;
    bool capped = false;
};

struct Job {
    std::string input, output, temp, label;
    std::shared_ptr<InputFile> file;  // the input, opened once
    std::unique_ptr<SoundIn> reader;  // the first job of an input takes the one its checks read
    OutputFormat format;
    std::optional<Setting> voice;  // one step of the voice list (--all-voices)
    int64_t total = 0;             // output frames, as far as known before (for the progress)
    int rate = 0;                  // the input's sample rate, for the progress's seconds
    int passes = 1;                // over the input: 2 with --loudness (measured, then written)
    // Provenance for --json: the input's size and SHA-256 as rendered (a
    // pipe has none: -1 and empty).
    int64_t inputBytes = -1;
    std::string inputSha256;
    std::string error;  // -r: why this file failed; empty when it did not
    std::atomic<int64_t> done{0};
    std::atomic<int> stage{0};  // 0 waiting, 1 rendering, 2 finished
    Result result;
};

// Opens a temporary that planning made, never making one: after an
// interruption has removed it, nothing comes back under its name.
int openTemp(const std::string& temp, const std::string& shownAs);

// The size and SHA-256 (hex) of a regular file, read in bounded blocks;
// -1 and empty for anything else.
void hashInput(Job& job);

// Renders `job` into its temporary; throws Error, or Cancelled once gStop is set.
void renderJob(const host::Library& lib, const Plan& plan, const Options& opt, Job& job);

}  // namespace render
