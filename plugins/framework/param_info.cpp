#include "framework/param_info.h"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace ovra {
namespace {

float clamp01(float v) { return v > 1.0f ? 1.0f : (v < 0.0f ? 0.0f : v); }

long choiceIndex(float x, size_t count) {
    long i = lroundf(x);
    long last = static_cast<long>(count) - 1;
    return i < 0 ? 0 : (i > last ? last : i);
}

// glibc hands out its built-in "C" locale object for this request without
// allocating, so it can be fetched on every call.
locale_t cLocale() { return newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr)); }

}  // namespace

float ParamInfo::toPlain(float normalized) const {
    const float n = clamp01(normalized);
    switch (kind) {
        case ParamKind::Integer:
            return roundf(std::fma(n, maxValue - minValue, minValue));
        case ParamKind::Choice: {
            if (choices.size() < 2) return 0.0f;
            const float last = static_cast<float>(choices.size() - 1);
            return static_cast<float>(choiceIndex(n * last, choices.size()));
        }
        case ParamKind::Toggle:
            return n >= 0.5f ? 1.0f : 0.0f;
        case ParamKind::Continuous:
            break;
    }
    if (logarithmic && minValue > 0.0f && maxValue > 0.0f) return minValue * powf(maxValue / minValue, n);
    if (skew == 1.0f) return std::fma(n, maxValue - minValue, minValue);
    return minValue + (maxValue - minValue) * powf(n, 1.0f / skew);
}

float ParamInfo::toNormalized(float plain) const {
    switch (kind) {
        case ParamKind::Choice:
            if (choices.size() < 2) return 0.0f;
            return clamp01(plain / static_cast<float>(choices.size() - 1));
        case ParamKind::Toggle:
            return plain >= 0.5f ? 1.0f : 0.0f;
        case ParamKind::Continuous:
        case ParamKind::Integer:
            break;
    }
    if (maxValue == minValue) return 0.0f;
    const float lo = minValue < maxValue ? minValue : maxValue;
    const float hi = minValue < maxValue ? maxValue : minValue;
    const float x = plain < lo ? lo : (plain > hi ? hi : plain);
    const float base = (x - minValue) / (maxValue - minValue);
    if (kind == ParamKind::Integer) return clamp01(base);
    if (logarithmic && minValue > 0.0f && maxValue > 0.0f)
        return clamp01(logf(x / minValue) / logf(maxValue / minValue));
    if (skew != 1.0f) return clamp01(powf(base, skew));
    return clamp01(base);
}

std::string ParamInfo::toText(float plain) const {
    char buf[64];
    switch (kind) {
        case ParamKind::Integer:
            std::snprintf(buf, sizeof buf, "%d", static_cast<int>(lroundf(plain)));
            return buf;
        case ParamKind::Choice:
            if (choices.empty()) return std::string();
            return choices[static_cast<size_t>(choiceIndex(plain, choices.size()))];
        case ParamKind::Toggle:
            return plain >= 0.5f ? "On" : "Off";
        case ParamKind::Continuous:
            break;
    }
    formatFixed(buf, sizeof buf, static_cast<double>(plain), decimals);
    // A value that rounds to zero never shows as negative zero.
    if (buf[0] == '-' && std::strspn(buf + 1, "0.") == std::strlen(buf + 1))
        std::memmove(buf, buf + 1, std::strlen(buf));
    return buf;
}

bool ParamInfo::fromText(const char* text, float& plain) const {
    if (kind == ParamKind::Choice) {
        const size_t len = std::strlen(text);
        for (size_t i = 0; i < choices.size(); ++i) {
            if (choices[i].size() == len && std::memcmp(choices[i].data(), text, len) == 0) {
                plain = static_cast<float>(i);
                return true;
            }
        }
        return false;
    }
    double parsed = 0.0;
    if (!parseNumber(text, parsed) || std::isnan(parsed)) return false;
    plain = static_cast<float>(parsed);
    return true;
}

ParamInfo makeContinuousParameter(const char* id, const char* name, const char* unit, float minValue,
                                  float maxValue, float defaultValue, int32_t decimals) {
    ParamInfo p;
    p.kind = ParamKind::Continuous;
    p.id = id;
    p.name = name;
    p.unit = unit;
    p.minValue = minValue;
    p.maxValue = maxValue;
    p.defaultValue = defaultValue;
    p.decimals = decimals;
    return p;
}

ParamInfo makeToggleParameter(const char* id, const char* name, float defaultValue) {
    ParamInfo p;
    p.kind = ParamKind::Toggle;
    p.id = id;
    p.name = name;
    p.minValue = 0.0f;
    p.maxValue = 1.0f;
    p.defaultValue = defaultValue;
    return p;
}

ParamInfo makeChoiceParameter(const char* id, const char* name, std::vector<std::string>& choices,
                              int32_t defaultIndex) {
    ParamInfo p;
    p.kind = ParamKind::Choice;
    p.id = id;
    p.name = name;
    p.choices.swap(choices);
    choices.clear();
    p.minValue = 0.0f;
    p.maxValue = p.choices.empty() ? 0.0f : static_cast<float>(p.choices.size() - 1);
    p.defaultValue = static_cast<float>(defaultIndex);
    return p;
}

bool parseNumber(const char* text, double& out) {
    char* end = nullptr;
    const double v = strtod_l(text, &end, cLocale());
    if (end == text) return false;
    out = v;
    return true;
}

void formatFixed(char* buf, size_t size, double value, int decimals) {
    // The thread's locale is switched for this one call only; other threads
    // keep theirs.
    const locale_t previous = uselocale(cLocale());
    std::snprintf(buf, size, "%.*f", decimals, value);
    uselocale(previous);
}

}  // namespace ovra
