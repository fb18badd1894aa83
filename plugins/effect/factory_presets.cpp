#include "effect/factory_presets.h"

#include <strings.h>

namespace gravemaw {
namespace {

// Voice indices, in the order of the voice table.
constexpr float kTheAbyss = 0.0f;
constexpr float kFerryman = 2.0f;
constexpr float kTheLegion = 3.0f;
constexpr float kFrostmourne = 11.0f;

constexpr PresetValue kAbyssDeep[] = {{kVoice, kTheAbyss}, {kPossession, 100.0f}, {kThroat, 85.0f}, {kMix, 100.0f}};
constexpr PresetValue kAbyssNoRasp[] = {{kVoice, kTheAbyss}, {kRasp, 0.0f}};
constexpr PresetValue kLegionHorde[] = {{kVoice, kTheLegion}, {kHorde, 100.0f}, {kPossession, 90.0f}};
constexpr PresetValue kFerrymanCrypt[] = {{kVoice, kFerryman}, {kCrypt, 85.0f}, {kHorde, 20.0f}};
constexpr PresetValue kFrostmourneWhisper[] = {
    {kVoice, kFrostmourne}, {kMix, 60.0f}, {kThroat, 20.0f}, {kCrypt, 10.0f}};

template <size_t N>
constexpr FactoryPreset preset(const char* name, const char* slug, const PresetValue (&values)[N]) {
    return FactoryPreset{name, slug, values, N};
}

}  // namespace

const FactoryPreset kFactoryPresets[] = {
    preset("The Abyss, all the way down", "abyss-deep", kAbyssDeep),
    preset("The Abyss without the rasp", "abyss-no-rasp", kAbyssNoRasp),
    preset("The Legion, the whole horde", "legion-horde", kLegionHorde),
    preset("Ferryman across the crypt", "ferryman-crypt", kFerrymanCrypt),
    preset("Frostmourne, a cold whisper", "frostmourne-whisper", kFrostmourneWhisper),
};
const size_t kNumFactoryPresets = sizeof kFactoryPresets / sizeof kFactoryPresets[0];

const FactoryPreset* findFactoryPreset(const char* nameOrSlug) {
    if (nameOrSlug == nullptr) return nullptr;
    for (const FactoryPreset& p : kFactoryPresets)
        if (strcasecmp(p.name, nameOrSlug) == 0 || strcasecmp(p.slug, nameOrSlug) == 0) return &p;
    return nullptr;
}

}  // namespace gravemaw
