// Per-voice constants of the twelve characters, indexed by the clamped voice.
#pragma once

#include <cstdint>

namespace gravemaw {

constexpr int32_t kNumVoices = 12;

struct VoiceCharacter {
    const char* name;
    float semitones1;  // head pair 1, scaled by (0.42 + 0.77 * possession)
    float semitones2;  // head pair 2
    float growlHz;     // cycles per second at any rate
    int32_t combDelay; // samples at 44100 Hz
};

constexpr VoiceCharacter kVoiceCharacters[kNumVoices] = {
    {"The Abyss", -5.0f, -9.0f, 39.0f, 139},
    {"Iron Tyrant", -3.0f, -6.0f, 83.0f, 97},
    {"Ferryman", -4.0f, -8.0f, 21.0f, 232},
    {"The Legion", -2.0f, 5.0f, 29.0f, 146},
    {"Hell Priest", -2.0f, -5.0f, 47.0f, 185},
    {"World Eater", -7.0f, -12.0f, 31.0f, 280},
    {"The Corruption", -4.0f, 3.0f, 17.0f, 203},
    {"The Void", -6.0f, -10.0f, 62.0f, 337},
    {"The White Hand", -1.6f, -3.0f, 37.0f, 159},
    {"Dark Sovereign", -6.0f, -12.0f, 26.0f, 249},
    {"Serpent Tongue", 1.5f, 6.0f, 57.0f, 74},
    {"Frostmourne", -4.0f, -7.0f, 71.0f, 119},
};

// The four values the shared path picks by voice.
inline float wobbleDepthFor(int32_t voice) {
    return voice == 6 ? 1.7f : voice == 10 ? 0.85f : voice == 2 ? 0.55f : 0.14f;
}
inline float pair3SemitonesFor(int32_t voice) {
    return voice == 3 ? -8.0f : voice == 10 ? -3.0f : -12.0f;
}
inline float driveSlopeFor(int32_t voice) { return (voice == 8 || voice == 10) ? 0.4f : 1.65f; }
inline float cryptGainFor(int32_t voice) { return voice == 4 ? 1.35f : 1.0f; }

}  // namespace gravemaw
