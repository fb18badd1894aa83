#include "engine/gravemaw.h"

#include "engine/voice_character.h"

namespace gravemaw {
namespace {

ovra::ParamInfo percent(const char* id, const char* name, float defaultValue) {
    ovra::ParamInfo p;
    p.kind = ovra::ParamKind::Continuous;
    p.id = id;
    p.name = name;
    p.unit = "%";
    p.minValue = 0.0f;
    p.maxValue = 100.0f;
    p.defaultValue = defaultValue;
    p.decimals = 0;
    return p;
}

ovra::ParamInfo toggle(const char* id, const char* name, float defaultValue) {
    ovra::ParamInfo p;
    p.kind = ovra::ParamKind::Toggle;
    p.id = id;
    p.name = name;
    p.minValue = 0.0f;
    p.maxValue = 1.0f;
    p.defaultValue = defaultValue;
    return p;
}

}  // namespace

Gravemaw::Gravemaw() {
    ovra::Descriptor& d = describe();
    d.name = "Gravemaw";
    d.vendor = "Hollowquill";
    d.uniqueId = kUniqueId;
    d.version = 1000;

    addParameter(percent("output", "Output", 100.0f));
    std::vector<std::string> voices;
    voices.reserve(kNumVoices);
    for (const VoiceCharacter& v : kVoiceCharacters) voices.emplace_back(v.name);
    addParameter(ovra::makeChoiceParameter("voice", "Voice", voices, 0));
    addParameter(percent("possession", "Possession", 85.0f));
    addParameter(percent("mix", "Mix", 95.0f));
    addParameter(percent("throat", "Throat", 60.0f));
    addParameter(percent("horde", "Horde", 46.0f));
    addParameter(percent("crypt", "Crypt", 33.0f));
    addParameter(toggle("rasp", "Rasp", 1.0f));
    addParameter(toggle("bypass", "Bypass", 0.0f));
}

// The engine's lines release their storage with the engine member.
Gravemaw::~Gravemaw() = default;

bool Gravemaw::prepare(double rate, int32_t) { return engine.prepareEngine(rate); }

void Gravemaw::reset() { engine.resetEngine(); }

}  // namespace gravemaw
