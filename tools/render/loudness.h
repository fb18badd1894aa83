// Loudness of a render as EBU R128 measures it (libebur128): integrated
// loudness (LUFS), loudness range (LU) and true peak (dBTP), fed the frames
// as they are written.
#pragma once

#include <cstdint>
#include <cmath>

namespace render {

struct Loudness {
    double integrated = -INFINITY;  // LUFS; -inf for silence
    double range = 0.0;             // LU
    double truePeak = -INFINITY;    // dBTP, the highest of the channels
};

class Meter {
public:
    Meter(int channels, int rate);  // throws Error when libebur128 refuses
    ~Meter();
    Meter(const Meter&) = delete;
    Meter& operator=(const Meter&) = delete;
    void add(const float* interleaved, int64_t frames);
    Loudness result() const;

private:
    struct State;  // libebur128's, whose type is an unnamed struct
    State* st_ = nullptr;
    int channels_;
};

// The gain (dB) that brings `measured` to `target` LUFS, lowered where the
// true peak would pass `ceiling` dBTP; `capped` says whether it was.
// 0 dB for silence, which no gain makes loud.
double normalisingGain(const Loudness& measured, double target, double ceiling, bool* capped);

}  // namespace render
