#include "tools/settings/voice_notes.h"

#include <cstdio>

#include "dsp/voice_character.h"
#include "tools/settings/settings.h"

namespace settings {
namespace {

std::string semitones(float v) {
    char b[16];
    std::snprintf(b, sizeof b, v > 0.0f ? "+%g" : "%g", static_cast<double>(v));
    return b;
}

std::string noteOf(int32_t v) {
    const gravemaw::VoiceCharacter& c = gravemaw::kVoiceCharacters[v];
    const float third = c.pair3Semitones;
    const float mean = (c.semitones1 + c.semitones2 + third) / 3.0f;
    const bool up = c.semitones1 > 0.0f || c.semitones2 > 0.0f;
    std::string s = mean > 0.0f ? "light, mostly above the voice" : up ? "deep and high at once" : mean <= -9.0f ? "very deep" : "deep";
    s += ": pitch layers " + semitones(c.semitones1) + " (scaled by Possession), " + semitones(c.semitones2) + " and " +
         semitones(third) + " semitones";
    const float wobble = c.wobbleDepth;
    s += wobble > 1.0f ? ", wildly wavering" : wobble > 0.5f ? ", wavering" : ", steady";
    if (c.driveSlope < 1.0f) s += ", gently driven";
    char ms[64];
    std::snprintf(ms, sizeof ms, "; a %.1f ms throat resonance", c.combDelay / 44.1);
    s += ms;
    const float echo = c.cryptGain;
    if (echo != 1.0f) {
        char e[64];
        std::snprintf(e, sizeof e, "; the crypt echo %g times as loud", static_cast<double>(echo));
        s += e;
    }
    return s;
}

}  // namespace

const std::vector<VoiceNote>& voiceNotes() {
    static const std::vector<VoiceNote> notes = [] {
        std::vector<VoiceNote> n;
        for (int32_t v = 0; v < gravemaw::kNumVoices; ++v)
            n.push_back({gravemaw::kVoiceCharacters[v].name, shortName(gravemaw::kVoiceCharacters[v].name), noteOf(v)});
        return n;
    }();
    return notes;
}

std::string voiceNote(const std::string& name) {
    for (const VoiceNote& n : voiceNotes())
        if (iequals(n.name, name)) return n.note;
    return "";
}

}  // namespace settings
