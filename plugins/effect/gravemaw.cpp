#include "effect/gravemaw.h"

#include "dsp/voice_character.h"

namespace gravemaw {
namespace {

ovra::ParamInfo percent(const char* id, const char* name, float defaultValue) {
    return ovra::makeContinuousParameter(id, name, "%", 0.0f, 100.0f, defaultValue, 0);
}

}  // namespace

Gravemaw::Gravemaw() {
    ovra::Descriptor& id = describe();
    id.name = "Gravemaw";
    id.vendor = "Hollowquill";
    id.uniqueId = kUniqueId;
    id.version = 1000;

    const float* d = kParamDefaults;
    addParameter(percent("output", "Output", d[kOutput]));
    std::vector<std::string> voices;
    voices.reserve(kNumVoices);
    for (const VoiceCharacter& v : kVoiceCharacters) voices.emplace_back(v.name);
    addParameter(ovra::makeChoiceParameter("voice", "Voice", voices, static_cast<int32_t>(d[kVoice])));
    addParameter(percent("possession", "Possession", d[kPossession]));
    addParameter(percent("mix", "Mix", d[kMix]));
    addParameter(percent("throat", "Throat", d[kThroat]));
    addParameter(percent("horde", "Horde", d[kHorde]));
    addParameter(percent("crypt", "Crypt", d[kCrypt]));
    addParameter(ovra::makeToggleParameter("rasp", "Rasp", d[kRasp]));
    addParameter(ovra::makeToggleParameter("bypass", "Bypass", d[kBypass]));
}

// The engine's lines release their storage with the engine member.
Gravemaw::~Gravemaw() = default;

bool Gravemaw::prepare(double rate, int32_t) { return engine.prepareEngine(rate); }

void Gravemaw::reset() { engine.resetEngine(); }

}  // namespace gravemaw
