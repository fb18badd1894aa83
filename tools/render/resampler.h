// Sample-rate conversion for files the plug-in cannot run at, through libsoxr:
// a stream of interleaved float frames in at one rate, out at another.
#pragma once

#include <soxr.h>

#include <cstddef>
#include <vector>

namespace render {

// The rates the plug-in runs at; outside them it clamps its rate, so every
// delay and modulation of the voice would land elsewhere.
constexpr int kLowestPluginRate = 22050;
constexpr int kHighestPluginRate = 192000;

// The rate the plug-in renders a file of `fileRate` at: the file's own where
// the plug-in runs at it. Below, the whole multiple nearest the 44100 Hz the
// voices are written for; above, the largest rate inside that divides the
// file's (192000 when none does), so a master keeps as much of its band as
// the plug-in can give.
int pluginRateFor(int fileRate);

class Resampler {
public:
    Resampler(double fromRate, double toRate, int channels);  // throws Error
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // Converts `frames` frames and appends what comes out to `out`. The
    // output starts in step with the input: no filter delay to remove.
    void push(const float* interleaved, size_t frames, std::vector<float>& out);
    // The input has ended: appends the rest, so the whole output is the
    // input's length times the ratio.
    void finish(std::vector<float>& out);

private:
    void run(const float* in, size_t frames, std::vector<float>& out);
    soxr_t soxr_ = nullptr;
    int channels_;
    double ratio_;
};

}  // namespace render
