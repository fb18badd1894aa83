#include "tools/settings/voice_match.h"

#include <cmath>

namespace settings {
namespace {

// dB per voice, in the order of the Voice list. Made by
// bench/voice-match.sh (it prints this table).
constexpr double kGainDb[kMatchedVoices] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};

}  // namespace

double voiceMatchDb(int voice) { return voice >= 0 && voice < kMatchedVoices ? kGainDb[voice] : 0.0; }

float voiceMatchGain(int voice) { return static_cast<float>(std::pow(10.0, voiceMatchDb(voice) / 20.0)); }

}  // namespace settings
