#include "tools/settings/voice_match.h"

#include <cmath>

namespace settings {
namespace {

// dB per voice, in the order of the Voice list, measured and printed by
// bench/voice-match.sh: each voice at its defaults renders the project's
// speech (demo/voice.flac and espeak-ng's default English voice, male and
// female variant f3, at espeak-ng's defaults, joined into one 48 kHz file);
// the gain is The Abyss's integrated loudness (EBU R128, libebur128) minus
// the voice's, so on that speech every voice lands on The Abyss's. The
// voices' loudness against The Abyss's before the gain is the negated
// table. Re-run the benchmark when a voice's sound changes.
constexpr double kGainDb[kMatchedVoices] = {0.00, 1.34, 1.35, -0.46, 0.50, -1.34, 0.76, 2.22, 2.21, 0.65, 2.73, 0.40};

}  // namespace

double voiceMatchDb(int voice) { return voice >= 0 && voice < kMatchedVoices ? kGainDb[voice] : 0.0; }

float voiceMatchGain(int voice) { return static_cast<float>(std::pow(10.0, voiceMatchDb(voice) / 20.0)); }

}  // namespace settings
