// Level-matched voices: the gain after the effect that brings each voice to
// The Abyss's integrated loudness on speech. Shared by every program that
// offers --match-voices; the figures and how they were measured are in
// voice_match.cpp.
#pragma once

namespace settings {

constexpr int kMatchedVoices = 12;

// The gain for voice `voice` (its index in the Voice list), in dB; 0 for an
// index outside the table.
double voiceMatchDb(int voice);
// The same as a linear factor for the samples (1 outside the table).
float voiceMatchGain(int voice);

}  // namespace settings
