// The noise gate on speech in a room: the dry voice (demo/voice.flac unless
// a file is named) with white room noise at -60 dBFS RMS mixed in, through
// the gate at several thresholds, hysteresis, hold and release at their
// defaults. Prints, per threshold:
//   pauses      the noise between words (10 ms frames where the dry voice is
//               below -80 dBFS) with and without the gate, in dBFS RMS, over
//               every pause and over what lies 300 ms or more after a word
//   speech      the share of the speech's samples (frames of the dry voice
//               at -50 dBFS RMS or more) that the gate passes at a gain of
//               exactly 1, the largest difference from the input there, and
//               the speech's level through the gate against without, in dB
//   onsets      where each word rises out of the noise (its first sample at
//               or above the noise's RMS): how many samples from there are
//               attenuated before the gain reaches 1, for the first word and
//               the worst, and what the first word's first 10 ms lose in dB
//   openings    how often the gate opened, and how often in a pause
//   gate_on_speech [FILE]
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "dsp/noise_gate.h"

namespace {

constexpr double kNoiseRms = 1e-3;  // -60 dBFS

double db(double power) { return power > 0.0 ? 10.0 * std::log10(power) : -INFINITY; }

bool readMono(const std::string& path, std::vector<float>& out, int& rate) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) {
        std::fprintf(stderr, "gate_on_speech: cannot read %s: %s\n", path.c_str(), sf_strerror(nullptr));
        return false;
    }
    const int64_t frames = std::min<int64_t>(info.frames, int64_t{60} * info.samplerate);  // a minute at most
    std::vector<float> interleaved(static_cast<size_t>(frames) * static_cast<size_t>(info.channels));
    const int64_t got = sf_readf_float(f, interleaved.data(), frames);
    sf_close(f);
    out.resize(static_cast<size_t>(got));
    for (size_t i = 0; i < out.size(); ++i) out[i] = interleaved[i * static_cast<size_t>(info.channels)];
    rate = info.samplerate;
    return got > 0;
}

// White noise of the given RMS from a fixed seed (Box-Muller over xorshift).
std::vector<float> roomNoise(size_t n, double rms) {
    std::vector<float> noise(n);
    uint64_t s = 0x9E3779B97F4A7C15ull;
    const auto uniform = [&] {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return (static_cast<double>(s >> 11) + 0.5) / 9007199254740992.0;
    };
    for (size_t i = 0; i < n; ++i)
        noise[i] = static_cast<float>(rms * std::sqrt(-2.0 * std::log(uniform())) * std::cos(6.283185307179586 * uniform()));
    return noise;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : GRAVEMAW_DEMO_VOICE;
    std::vector<float> dry;
    int rate = 0;
    if (!readMono(path, dry, rate)) return 1;
    const size_t n = dry.size();
    const std::vector<float> noise = roomNoise(n, kNoiseRms);
    std::vector<float> mix(n);
    for (size_t i = 0; i < n; ++i) mix[i] = dry[i] + noise[i];

    // The dry voice in 10 ms frames: speech, pause or neither.
    const size_t frame = static_cast<size_t>(rate) / 100;
    const size_t numFrames = n / frame;
    std::vector<double> frameDb(numFrames);
    for (size_t k = 0; k < numFrames; ++k) {
        double p = 0.0;
        for (size_t i = k * frame; i < (k + 1) * frame; ++i) p += static_cast<double>(dry[i]) * dry[i];
        frameDb[k] = db(p / static_cast<double>(frame));
    }
    const auto isPause = [&](size_t k) { return frameDb[k] < -80.0; };
    const auto isSpeech = [&](size_t k) { return frameDb[k] >= -50.0; };
    // Each word's onset: after a pause, the first sample at the noise's RMS.
    std::vector<size_t> onsets;
    for (size_t k = 1; k < numFrames; ++k) {
        if (!isPause(k - 1) || isPause(k)) continue;
        for (size_t i = (k - 1) * frame; i < n; ++i)
            if (std::fabs(dry[i]) >= kNoiseRms) {
                onsets.push_back(i);
                break;
            }
    }
    // The pause frames at least 300 ms after the last speech frame.
    std::vector<bool> longAfter(numFrames, false);
    for (size_t k = 0, sinceSpeech = numFrames; k < numFrames; ++k) {
        sinceSpeech = isSpeech(k) ? 0 : sinceSpeech + 1;
        longAfter[k] = isPause(k) && sinceSpeech >= 30;
    }

    std::printf("%s: %.2f s at %d Hz, %zu words; room noise white at -60 dBFS RMS\n", path.c_str(),
                static_cast<double>(n) / rate, rate, onsets.size());
    const gravemaw::GateSettings defaults;
    std::printf("gate: hysteresis %.0f dB, hold %.0f ms, release %.0f ms, attack %.0f ms\n\n",
                static_cast<double>(defaults.hysteresisDb), static_cast<double>(defaults.holdMs),
                static_cast<double>(defaults.releaseMs), static_cast<double>(gravemaw::kAttackMs));
    std::printf("%9s | %-29s | %-32s | %-29s | %s\n", "threshold", "pauses, dBFS (all / >300 ms)",
                "speech: at unity, its difference", "onsets: samples attenuated", "openings");
    std::printf("%9s | %7s %10s %10s | %7s %14s %9s | %5s %5s %5s %11s | %s\n", "dBFS", "no gate", "gate", "gate",
                "share", "max diff", "level", "first", "worst", "(ms)", "first 10 ms", "all / in pauses");

    for (const float threshold : {-55.0f, -50.0f, -45.0f, -40.0f, -35.0f}) {
        gravemaw::NoiseGate gate;
        gravemaw::GateSettings s = defaults;
        s.enabled = true;
        s.thresholdDb = threshold;
        gate.prepare(rate);
        gate.set(s);
        gate.reset();
        std::vector<float> out(n), gain(n);
        int openings = 0, openingsInPauses = 0;
        bool wasOpen = false;
        for (size_t i = 0; i < n; ++i) {
            gate.process(&mix[i], &mix[i], &out[i], &out[i], 1);
            gain[i] = gate.gain();
            if (gate.isOpen() && !wasOpen) {
                ++openings;
                if (i / frame < numFrames && isPause(i / frame)) ++openingsInPauses;
            }
            wasOpen = gate.isOpen();
        }

        double pauseIn = 0.0, pauseOut = 0.0, lateOut = 0.0;
        size_t pauseN = 0, lateN = 0, speechN = 0, unity = 0;
        double maxDiffAtUnity = 0.0, speechIn = 0.0, speechOut = 0.0;
        for (size_t k = 0; k < numFrames; ++k)
            for (size_t i = k * frame; i < (k + 1) * frame; ++i) {
                if (isPause(k)) {
                    pauseIn += static_cast<double>(mix[i]) * mix[i];
                    pauseOut += static_cast<double>(out[i]) * out[i];
                    ++pauseN;
                    if (longAfter[k]) {
                        lateOut += static_cast<double>(out[i]) * out[i];
                        ++lateN;
                    }
                }
                if (isSpeech(k)) {
                    ++speechN;
                    speechIn += static_cast<double>(mix[i]) * mix[i];
                    speechOut += static_cast<double>(out[i]) * out[i];
                    if (gain[i] == 1.0f) {
                        ++unity;
                        maxDiffAtUnity = std::max(maxDiffAtUnity, std::fabs(static_cast<double>(out[i]) - mix[i]));
                    }
                }
            }

        size_t first = 0, worst = 0;
        double firstLoss = 0.0;
        for (size_t w = 0; w < onsets.size(); ++w) {
            size_t i = onsets[w];
            while (i < n && gain[i] < 1.0f) ++i;
            const size_t attenuated = i - onsets[w];
            worst = std::max(worst, attenuated);
            if (w == 0) {
                first = attenuated;
                double in = 0.0, o = 0.0;
                for (size_t j = onsets[0]; j < std::min(n, onsets[0] + frame); ++j) {
                    in += static_cast<double>(mix[j]) * mix[j];
                    o += static_cast<double>(out[j]) * out[j];
                }
                firstLoss = db(o / in);
            }
        }

        char diff[32];
        std::snprintf(diff, sizeof diff, maxDiffAtUnity == 0.0 ? "0 (bit-exact)" : "%.3g", maxDiffAtUnity);
        std::printf("%9.0f | %7.1f %10.1f %10.1f | %6.1f%% %14s %6.3f dB | %5zu %5zu %5.2f %8.2f dB | %d / %d\n",
                    static_cast<double>(threshold), db(pauseIn / static_cast<double>(pauseN)),
                    db(pauseOut / static_cast<double>(pauseN)), lateN ? db(lateOut / static_cast<double>(lateN)) : NAN,
                    100.0 * static_cast<double>(unity) / static_cast<double>(speechN), diff, db(speechOut / speechIn),
                    first, worst,
                    1000.0 * static_cast<double>(worst) / rate, firstLoss, openings, openingsInPauses);
    }
    return 0;
}
