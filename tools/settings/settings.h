// Settings as users type them on a command line, over an effect's parameter
// table: a parameter by its name, identifier or index (any case), a value in
// the units a host shows (a number, or a step's text or index for a switch or
// a list), a factory preset by name or slug. The texts, and the errors for
// bad names and values, are the renderer's, so that every command of the
// project takes and refuses the same things in the same words.
//
// Host-neutral: it knows the framework's descriptors and nothing of a host
// interface. Nothing here throws; a failure comes back as false with the
// one-line message in `error`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "framework/param_info.h"

namespace settings {

// A parameter as a user sees it.
struct ParamDesc {
    int32_t index = 0;
    std::string name, id, unit;
    // For a parameter of steps (a switch or a list): the display text of each
    // step, at normalized i / (n - 1). Empty for a continuous one.
    std::vector<std::string> steps;
    std::string low, high;  // display texts at normalized 0 and 1
    bool stepped() const { return !steps.empty(); }
    std::string validValues() const;  // for messages
};

// What a typed value names: one step of a stepped parameter, or a number.
struct Value {
    bool isStep = false;
    size_t step = 0;
    std::string text;     // the trimmed text as typed
    double number = 0.0;  // a continuous parameter's value as typed
};

bool iequals(const std::string& a, const std::string& b);
// `text` as a message shows what a user gave: in single quotes, with every
// control character, DEL and byte that is not UTF-8 written as an escape
// (\n, \t, \xNN) and a quote or backslash behind a backslash, so a message
// stays one line and cannot move the terminal's cursor. Every message that
// repeats user input goes through here.
std::string quoted(const std::string& text);
std::string trim(const std::string& s);
// A name's short form, as file names and typed names use it: lower case,
// every run of other characters than letters and digits one '-', none at the
// ends ("The World Eater" -> "the-world-eater"). A step of a list is taken by
// its short name too, so `--voice world-eater` is `--voice "World Eater"`.
std::string shortName(const std::string& name);

// The parameter whose name or identifier is `key` (case-insensitive), or
// whose index `key` spells; null when none.
const ParamDesc* findParam(const std::vector<ParamDesc>& params, const std::string& key);
// "output, voice, ...": the identifiers, for messages.
std::string paramNames(const std::vector<ParamDesc>& params);
// "NAME=VALUE" into its two halves (the first '=' splits).
bool splitAssignment(const std::string& text, std::pair<std::string, std::string>& out, std::string& error);
// The step or number that `raw` names for `p`: a step by its text in any
// case, its short name or its index.
bool parseValue(const ParamDesc& p, const std::string& raw, Value& out, std::string& error);

// One parameter set to a value: its plain value as the plug-in takes it, and
// the text the plug-in shows for it.
struct Setting {
    int32_t index = 0;
    float plain = 0.0f;
    std::string display;
};

// The catalogue of an effect's table, and settings resolved against it.
class Catalogue {
public:
    Catalogue(const std::vector<ovra::ParamInfo>& table, const std::string& effectName);

    const std::vector<ParamDesc>& params() const { return params_; }
    const ovra::ParamInfo& info(int32_t index) const { return table_[static_cast<size_t>(index)]; }
    size_t size() const { return params_.size(); }
    // The Voice list, when the effect has one.
    const ParamDesc* voice() const;

    // The text the plug-in shows for a parameter taking this plain value
    // (clamped, a step rounded, as the plug-in stores it).
    std::string display(int32_t index, float plain) const;
    // The plain value the plug-in ends up with: clamped into the range, a
    // step's value for a stepped parameter.
    float limit(int32_t index, float plain) const;
    Setting step(int32_t index, size_t step) const;

    // `key` = `value` as typed. `warning` (when given) gets a note when the
    // value was outside the range and the plug-in limits it.
    bool resolve(const std::string& key, const std::string& value, Setting& out, std::string& error,
                 std::string* warning) const;
    // Every parameter's default value.
    std::vector<float> defaults() const;
    // A factory preset by name or slug (any case): every parameter, those
    // the preset does not list at their defaults.
    bool preset(const std::string& name, std::vector<float>& plain, std::string& error) const;

private:
    std::vector<ovra::ParamInfo> table_;
    std::vector<ParamDesc> params_;
    std::string effectName_;
};

}  // namespace settings
