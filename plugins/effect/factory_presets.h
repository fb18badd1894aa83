// The effect's chosen settings: named presets that every way of using it
// offers (the LV2 bundle's presets, the renderer's and the virtual
// microphone's --preset, the demo gallery). A preset sets the parameters it
// lists and leaves every other at its default.
#pragma once

#include <cstddef>
#include <cstdint>

#include "effect/gravemaw.h"

namespace gravemaw {

struct PresetValue {
    Param param;
    float plain;  // in the parameter's plain units: percent, voice index, 0 or 1
};

struct FactoryPreset {
    const char* name;  // as users see it
    const char* slug;  // file-name form: lower case, digits and hyphens
    const PresetValue* values;
    size_t numValues;
};

extern const FactoryPreset kFactoryPresets[];
extern const size_t kNumFactoryPresets;

// The preset of that name, compared without regard to ASCII case, or of that
// slug; null when there is none.
const FactoryPreset* findFactoryPreset(const char* nameOrSlug);

}  // namespace gravemaw
