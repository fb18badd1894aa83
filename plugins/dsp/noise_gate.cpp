#include "dsp/noise_gate.h"

#include <cmath>
#include <cstring>

namespace gravemaw {
namespace {

// Single precision throughout: the double functions of the C library carry a
// newer symbol version than the plug-in binaries may need.
float dbToPower(float db) { return std::pow(10.0f, db / 10.0f); }

// Samples in a time, at least one.
float samplesIn(float ms, double rate) {
    const float n = static_cast<float>(static_cast<double>(ms) * rate / 1000.0);
    return n > 1.0f ? n : 1.0f;
}

// The input as it is, or silence for none; `out` may be `in`.
void passOn(const float* in, float* out, int32_t n) {
    const size_t bytes = sizeof(float) * static_cast<size_t>(n);
    if (in == nullptr)
        std::memset(out, 0, bytes);
    else if (in != out)
        std::memmove(out, in, bytes);
}

}  // namespace

void GateDetector::setup(double rate) { smooth = 1.0f - std::exp(-1.0f / samplesIn(kDetectorMs, rate)); }

void GateLogic::setup(const GateSettings& s, double rate) {
    openPower = dbToPower(s.thresholdDb);
    closePower = dbToPower(s.thresholdDb - s.hysteresisDb);
    holdSamples = static_cast<int32_t>(std::lround(static_cast<double>(s.holdMs) * rate / 1000.0));
    if (holdLeft > holdSamples) holdLeft = holdSamples;
}

void GateGain::setup(const GateSettings& s, double rate) {
    attackStep = 1.0f / samplesIn(kAttackMs, rate);
    // (1 + u) e^(-T / tau) - u = 0 at the release time T.
    const float u = kReleaseUndershoot;
    const float tau = samplesIn(s.releaseMs, rate) / std::log((1.0f + u) / u);
    releaseKeep = std::exp(-1.0f / tau);
}

void NoiseGate::prepare(double sampleRate) {
    rate_ = sampleRate > 0.0 && std::isfinite(sampleRate) ? sampleRate : 48000.0;
    derive();
}

void NoiseGate::derive() {
    detector_.setup(rate_);
    logic_.setup(settings_, rate_);
    gain_.setup(settings_, rate_);
}

void NoiseGate::reset() {
    detector_.power = 0.0f;
    started_ = false;
    start();
}

void NoiseGate::start() {
    logic_.open = !settings_.enabled;
    logic_.holdLeft = logic_.open ? logic_.holdSamples : 0;
    gain_.gain = logic_.open ? 1.0f : 0.0f;
}

void NoiseGate::set(const GateSettings& s) {
    const bool same = s.enabled == settings_.enabled && s.thresholdDb == settings_.thresholdDb &&
                      s.hysteresisDb == settings_.hysteresisDb && s.holdMs == settings_.holdMs &&
                      s.releaseMs == settings_.releaseMs;
    if (same) return;
    settings_ = s;
    derive();
}

void NoiseGate::process(const float* inL, const float* inR, float* outL, float* outR, int32_t n) {
    if (n < 1) return;
    if (!started_) {
        // The settings of the first block decide, not those in force when
        // the host switched on.
        start();
        started_ = true;
    }
    if (inR == nullptr) inR = inL;
    if (!settings_.enabled && gain_.gain == 1.0f) {
        // Off and open: the input as it is. The level is still followed, so
        // that switching on decides from the right level at once.
        for (int32_t i = 0; i < n; ++i) detector_.next(inL != nullptr ? inL[i] : 0.0f, inR != nullptr ? inR[i] : 0.0f);
        logic_.open = true;
        logic_.holdLeft = logic_.holdSamples;
        passOn(inL, outL, n);
        if (outR != outL) passOn(inR, outR, n);
        return;
    }
    for (int32_t i = 0; i < n; ++i) {
        const float l = inL != nullptr ? inL[i] : 0.0f;
        const float r = inR != nullptr ? inR[i] : 0.0f;
        const float level = detector_.next(l, r);
        bool open = logic_.next(level);
        if (!settings_.enabled) {
            logic_.open = open = true;
            logic_.holdLeft = logic_.holdSamples;
        }
        const float g = gain_.next(open);
        outL[i] = l * g;
        if (outR != outL) outR[i] = r * g;
    }
}

}  // namespace gravemaw
