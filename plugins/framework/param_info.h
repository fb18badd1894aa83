// Parameter descriptors: the one place where the host's normalized 0..1 scale
// meets a parameter's plain units (percent, list index, on/off).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ovra {

enum class ParamKind : int32_t { Continuous = 0, Integer = 1, Toggle = 2, Choice = 3 };

struct ParamInfo {
    ParamKind kind = ParamKind::Continuous;
    std::string id;
    std::string name;
    std::string unit;
    float minValue = 0.0f;
    float maxValue = 1.0f;
    float defaultValue = 0.0f;
    float skew = 1.0f;          // exactly 1 means linear
    bool logarithmic = false;   // only when both bounds are above 0
    int32_t decimals = 2;       // digits after the point of a Continuous text
    bool automatable = true;
    std::vector<std::string> choices;

    // Any thread; no allocation, no lock. Clamps n to 0..1 first.
    float toPlain(float normalized) const;
    // Any thread; no allocation. 0..1 for every number in.
    float toNormalized(float plain) const;
    // Host threads only: builds a new string. Always with a decimal point,
    // whatever the process's locale.
    std::string toText(float plain) const;
    // Host threads: text typed for a value, the one rule every text entry
    // follows. A list's entry by its exact text; any other kind a number as
    // parseNumber reads it (the value is not limited here). False, with
    // `plain` untouched, when the text names no value or the number is NaN.
    bool fromText(const char* text, float& plain) const;
};

// The descriptors of the usual kinds, every other field at its default.
ParamInfo makeContinuousParameter(const char* id, const char* name, const char* unit, float minValue,
                                  float maxValue, float defaultValue, int32_t decimals);
ParamInfo makeToggleParameter(const char* id, const char* name, float defaultValue);
// Takes the entries over: `choices` is empty afterwards.
ParamInfo makeChoiceParameter(const char* id, const char* name,
                              std::vector<std::string>& choices, int32_t defaultIndex);

// Locale-independent text to number, as strtod reads it in the "C" locale:
// leading white space skipped, the longest valid number taken. Returns false
// when no character forms a number.
bool parseNumber(const char* text, double& out);

// Locale-independent "%.*f" into buf (at most size - 1 characters).
void formatFixed(char* buf, size_t size, double value, int decimals);

}  // namespace ovra
