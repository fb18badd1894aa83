// Per-voice constants of the twelve characters, indexed by the clamped voice:
// every value the shared path picks by voice is in this table.
#pragma once

#include <cstdint>

namespace gravemaw {

constexpr int32_t kNumVoices = 12;

// What drives the delay of a voice's own tap from the input line: the tap
// sits at offset + depth * source samples (at 44100 Hz) behind the write
// position.
enum class TapSource : int32_t {
    None,      // no tap of its own
    Wobble,    // the wobble (about -1.4..1.4), in double arithmetic
    SlowSine,  // the slow sine (-1..1)
    SweepA,    // the sweep counter A (0..7700 samples)
    SweepB,    // the sweep counter B (0..9900 samples)
};

struct VoiceCharacter {
    const char* name;
    float semitones1;      // head pair 1, scaled by (0.42 + 0.77 * possession)
    float semitones2;      // head pair 2
    float pair3Semitones;  // head pair 3
    float wobbleDepth;     // semitones of pitch wobble on pair 1 (half of it on pair 3)
    float growlHz;         // cycles per second at any rate
    int32_t combDelay;     // samples at 44100 Hz
    float driveSlope;      // drive into the shaper: 1 + slope * possession
    float cryptGain;       // level of the crypt echo in the output
    TapSource tapSource;   // the voice's own tap
    float tapOffset;       // samples at 44100 Hz
    float tapDepth;        // samples at 44100 Hz per unit of the source
    float throatDrive;     // the throat's first one-pole into the shaper, times this (0: not used)
    // The gains of the voice's own branch of the body, plain factors (no
    // unit); the comment above each row names them in order.
    float branch[8];
};

constexpr VoiceCharacter kVoiceCharacters[kNumVoices] = {
    // branch: pair 3; the gate into growl times shaped throat
    {"The Abyss", -5.0f, -9.0f, -12.0f, 0.14f, 39.0f, 139, 1.65f, 1.0f, TapSource::None, 0.0f, 0.0f, 4.0f,
     {0.64f, 0.51f}},
    // branch: pair 2; the growl's depth and the body's level under it; the comb
    {"Iron Tyrant", -3.0f, -6.0f, -12.0f, 0.14f, 83.0f, 97, 1.65f, 1.0f, TapSource::None, 0.0f, 0.0f, 0.0f,
     {0.25f, 0.72f, 0.78f, 0.66f}},
    // branch: its tap; the growl's depth and the body's level under it; the comb
    {"Ferryman", -4.0f, -8.0f, -12.0f, 0.55f, 21.0f, 232, 1.65f, 1.0f, TapSource::Wobble, 4800.0f, 60.0f, 0.0f,
     {0.45f, 0.23f, 0.9f, 0.38f}},
    // branch: pairs 2 and 3; its tap; their difference into the spread
    {"The Legion", -2.0f, 5.0f, -8.0f, 0.14f, 29.0f, 146, 1.65f, 1.0f, TapSource::Wobble, 3650.0f, 190.0f, 0.0f,
     {0.58f, 0.42f, 0.34f}},
    // branch: the presence; the input; pair 2
    {"Hell Priest", -2.0f, -5.0f, -12.0f, 0.14f, 47.0f, 185, 1.65f, 1.35f, TapSource::None, 0.0f, 0.0f, 0.0f,
     {0.25f, 0.33f, 0.3f}},
    // branch: pair 3; the growl's depth and the base under it, on the shaped throat
    {"World Eater", -7.0f, -12.0f, -12.0f, 0.14f, 31.0f, 280, 1.65f, 1.0f, TapSource::None, 0.0f, 0.0f, 5.0f,
     {1.05f, 0.24f, 0.32f}},
    // branch: its tap; pair 2 under the growl
    {"The Corruption", -4.0f, 3.0f, -12.0f, 1.7f, 17.0f, 203, 1.65f, 1.0f, TapSource::SlowSine, 470.0f, 350.0f, 0.0f,
     {0.72f, 0.42f}},
    // branch: pair 3; the body; the comb beside pair 1 under the growl; the comb into the spread
    {"The Void", -6.0f, -10.0f, -12.0f, 0.14f, 62.0f, 337, 1.65f, 1.0f, TapSource::None, 0.0f, 0.0f, 0.0f,
     {0.55f, 0.48f, 0.7f, 0.55f}},
    // branch: the gate on pair 2; the throat; the body; the input
    {"The White Hand", -1.6f, -3.0f, -12.0f, 0.14f, 37.0f, 159, 0.4f, 1.0f, TapSource::None, 0.0f, 0.0f, 0.0f,
     {0.34f, 0.3f, 0.78f, 0.46f}},
    // A delay growing by 2 samples per sample plays the input backwards.
    // branch: pair 3; its tap; pair 2 into the spread
    {"Dark Sovereign", -6.0f, -12.0f, -12.0f, 0.14f, 26.0f, 249, 1.65f, 1.0f, TapSource::SweepA, 14800.0f, 2.0f, 0.0f,
     {0.67f, 0.52f, 0.32f}},
    // branch: its tap; pair 2; the body; the growl's depth and the base under it, on the presence
    {"Serpent Tongue", 1.5f, 6.0f, -3.0f, 0.85f, 57.0f, 74, 0.4f, 1.0f, TapSource::Wobble, 2200.0f, 200.0f, 0.0f,
     {0.32f, 0.5f, 0.62f, 0.66f, 1.9f}},
    // The first of its three taps (the other two are part of its branch).
    // branch: taps 3 and 2 (the first at 1); the horde's depth and the base under it, on the layer; pair 3;
    //   the comb; the growl on pair 1; the layer into the spread
    {"Frostmourne", -4.0f, -7.0f, -12.0f, 0.14f, 71.0f, 119, 1.65f, 1.0f, TapSource::SweepB, 25800.0f, 0.32f, 0.0f,
     {0.54f, 0.76f, 0.7f, 0.28f, 0.36f, 0.46f, 0.22f, 0.26f}},
};

}  // namespace gravemaw
