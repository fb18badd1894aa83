// A noise gate for a voice in front of the effect: no look-ahead and no
// latency, so the gain that multiplies a sample is decided from that sample
// and the ones before it. Stereo with one gain for both sides, taken from the
// louder one. Knows nothing of hosts or of the plug-in framework.
//
// Three small stages per sample:
//   GateDetector  the level: the mean square of the louder side over
//                 kDetectorMs (one pole), so that the threshold reads as an
//                 RMS level, as meters show noise and speech, and the peaks of
//                 room noise, 10 to 14 dB above its RMS, do not hold the gate
//                 open; it still rises within samples at a word's onset.
//   GateLogic     opens when the level reaches the threshold, stays open while
//                 it is at least the closing level (threshold - hysteresis),
//                 then holds for the hold time before it lets go; once letting
//                 go only the threshold opens it again.
//   GateGain      towards 1 in a straight line taking kAttackMs from 0 (the
//                 onset of the first syllable loses at most that), towards 0
//                 along e^(-t/tau) aimed kReleaseUndershoot below 0, so that
//                 it meets 0 exactly at the release time with no step.
#pragma once

#include <cstdint>

namespace gravemaw {

// How long the gain takes from closed to open.
constexpr float kAttackMs = 1.0f;
// Time constant of the level's mean square: long enough to ride over a low
// voice's period (ripple under 1 dB at 100 Hz), short enough to see an onset.
constexpr float kDetectorMs = 5.0f;
// The release curve aims this far below a gain of 0 (-60 dB of full scale):
// the last step onto 0 is a thousandth of the curve's first.
constexpr float kReleaseUndershoot = 1e-3f;

struct GateSettings {
    bool enabled = false;
    float thresholdDb = -45.0f;  // RMS level that opens, dBFS
    float hysteresisDb = 6.0f;   // the closing level lies this far below
    float holdMs = 100.0f;
    float releaseMs = 150.0f;
};

struct GateDetector {
    static constexpr float kMostPower = 1e30f;

    float smooth = 1.0f;  // per sample: 1 - e^(-1 / (kDetectorMs * rate))
    float power = 0.0f;   // the mean square

    void setup(double rate);
    float next(float l, float r) {
        const float ll = l * l;
        const float rr = r * r;
        const float louder = ll > rr ? ll : rr;
        power += (louder - power) * smooth;
        // An infinite or NaN sample would stay in the mean for good: it
        // counts as very loud instead, and the mean falls back from there.
        if (!(power <= kMostPower)) power = kMostPower;
        return power;
    }
};

struct GateLogic {
    // Mean squares from dBFS: open = 10^(threshold / 10), close = 10^((threshold - hysteresis) / 10).
    float openPower = 1.0f;
    float closePower = 1.0f;
    int32_t holdSamples = 0;  // round(hold ms * rate / 1000)

    bool open = false;
    int32_t holdLeft = 0;

    void setup(const GateSettings& s, double rate);
    bool next(float power) {
        if (open) {
            if (power >= closePower) {
                holdLeft = holdSamples;
            } else if (holdLeft > 0) {
                --holdLeft;
            } else {
                open = false;
            }
        }
        if (!open && power >= openPower) {
            open = true;
            holdLeft = holdSamples;
        }
        return open;
    }
};

struct GateGain {
    float attackStep = 1.0f;   // per sample: 1 / (kAttackMs * rate)
    float releaseKeep = 0.0f;  // per sample: e^(-1 / tau), tau = release / ln((1 + u) / u)

    float gain = 1.0f;

    void setup(const GateSettings& s, double rate);
    float next(bool open) {
        if (open) {
            const float up = gain + attackStep;
            gain = up < 1.0f ? up : 1.0f;
        } else if (gain > 0.0f) {
            const float down = (gain + kReleaseUndershoot) * releaseKeep - kReleaseUndershoot;
            gain = down > 0.0f ? down : 0.0f;
        }
        return gain;
    }
};

class NoiseGate {
public:
    // Any thread outside processing: the rate's constants. Allocates nothing.
    void prepare(double sampleRate);
    // Clears the signal state. The first block after it starts closed when
    // the gate is on, else fully open (nothing came before, so starting
    // closed cuts nothing off).
    void reset();
    // Audio thread, before a block. Derives the constants again only when
    // something changed. Switched off, the gate opens (with its attack ramp
    // when it was closed) and passes the input through unchanged; switched
    // on, it starts from where it is, so neither way clicks.
    void set(const GateSettings& s);
    // Audio thread. Null inputs are silence; outputs may be the inputs' own
    // buffers; outL may equal outR.
    void process(const float* inL, const float* inR, float* outL, float* outR, int32_t numSamples);

    float gain() const { return gain_.gain; }
    bool isOpen() const { return logic_.open; }

private:
    void derive();
    void start();

    double rate_ = 48000.0;
    GateSettings settings_;
    GateDetector detector_;
    GateLogic logic_;
    GateGain gain_;
    bool started_ = false;  // a block ran since the last reset
};

}  // namespace gravemaw
