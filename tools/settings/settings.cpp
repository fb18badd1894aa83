#include "tools/settings/settings.h"

#include <cctype>
#include <cmath>

#include "effect/factory_presets.h"

namespace settings {
namespace {

constexpr size_t kMaxSteps = 1024;  // more steps than this are treated as continuous

// "12 dB" style: the number and the unit shown beside it.
std::string withUnit(const std::string& v, const std::string& unit) { return unit.empty() ? v : v + " " + unit; }

bool allDigits(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos && s.size() < 6;
}

// How many steps a host is told of: a switch has two; a list or a whole
// number has one per unit when the range spans at least two.
size_t stepCount(const ovra::ParamInfo& info) {
    switch (info.kind) {
        case ovra::ParamKind::Toggle:
            return 2;
        case ovra::ParamKind::Integer:
        case ovra::ParamKind::Choice: {
            const float span = std::fabs(info.maxValue - info.minValue);
            if (!(span > 0.0f)) return 0;
            const float step = 1.0f / span;
            if (step > 0.5f) return 0;
            const float count = 1.0f / step;
            const float whole = std::round(count);
            if (std::fabs(count - whole) < 1e-3f && whole < static_cast<float>(kMaxSteps))
                return static_cast<size_t>(whole) + 1;
            return 0;
        }
        case ovra::ParamKind::Continuous:
            return 0;
    }
    return 0;
}

float stepNormalized(size_t k, size_t count) {
    return count > 1 ? static_cast<float>(k) / static_cast<float>(count - 1) : 0.0f;
}

}  // namespace

bool iequals(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

std::string quoted(const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "'";
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        // A whole UTF-8 sequence passes as it is; anything else is escaped.
        size_t len = 0;
        if (c >= 0xc2 && c <= 0xdf) len = 2;
        else if (c >= 0xe0 && c <= 0xef) len = 3;
        else if (c >= 0xf0 && c <= 0xf4) len = 4;
        bool valid = len > 0 && i + len <= n;
        for (size_t k = 1; valid && k < len; ++k) valid = (s[i + k] & 0xc0) == 0x80;
        if (valid && len == 3) {
            const unsigned v = ((c & 0x0fu) << 12) | ((s[i + 1] & 0x3fu) << 6);
            valid = v >= 0x800 && !(v >= 0xd800 && v <= 0xdfff);
        }
        if (valid && len == 4) {
            const unsigned v = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3fu) << 12);
            valid = v >= 0x10000 && v <= 0x10ffff;
        }
        if (valid) {
            // C1 controls (U+0080 to U+009F) move cursors too.
            if (!(len == 2 && c == 0xc2 && s[i + 1] < 0xa0)) {
                out.append(text, i, len);
                i += len;
                continue;
            }
        }
        if (c == '\\' || c == '\'') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c >= 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    return out + "'";
}

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

std::string shortName(const std::string& name) {
    std::string s;
    for (const char ch : name) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) && c < 0x80) {
            s += static_cast<char>(std::tolower(c));
        } else if (!s.empty() && s.back() != '-') {
            s += '-';
        }
    }
    while (!s.empty() && s.back() == '-') s.pop_back();
    return s;
}

std::string ParamDesc::validValues() const {
    if (!stepped()) return "a number from " + low + " to " + withUnit(high, unit);
    std::string s;
    for (size_t i = 0; i < steps.size(); ++i) s += (i ? ", " : "") + steps[i];
    return s + " (or 0-" + std::to_string(steps.size() - 1) + ")";
}

const ParamDesc* findParam(const std::vector<ParamDesc>& params, const std::string& key) {
    const std::string k = trim(key);
    for (const ParamDesc& p : params)
        if (iequals(p.name, k) || iequals(p.id, k)) return &p;
    if (allDigits(k)) {
        const size_t i = std::stoul(k);
        if (i < params.size()) return &params[i];
    }
    return nullptr;
}

std::string paramNames(const std::vector<ParamDesc>& params) {
    std::string s;
    for (const ParamDesc& p : params) s += (s.empty() ? "" : ", ") + p.id;
    return s;
}

bool splitAssignment(const std::string& text, std::pair<std::string, std::string>& out, std::string& error) {
    const size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) {
        error = "--set needs NAME=VALUE, not " + quoted(text);
        return false;
    }
    out = {text.substr(0, eq), text.substr(eq + 1)};
    return true;
}

bool parseValue(const ParamDesc& p, const std::string& raw, Value& out, std::string& error) {
    const std::string value = trim(raw);
    out = Value{};
    out.text = value;
    if (p.stepped()) {
        for (size_t k = 0; k < p.steps.size(); ++k) {
            if (iequals(p.steps[k], value) || (!value.empty() && iequals(shortName(p.steps[k]), value))) {
                out.isStep = true;
                out.step = k;
                return true;
            }
        }
        if (allDigits(value)) {
            const size_t k = std::stoul(value);
            if (k < p.steps.size()) {
                out.isStep = true;
                out.step = k;
                return true;
            }
        }
        error = p.name + " has no value " + quoted(value) + "; valid: " + p.validValues();
        return false;
    }
    // A number as the plug-in's text entry reads it: in any locale with a
    // decimal point, the longest number at the start; not a number refused.
    double v = 0.0;
    if (value.empty() || !ovra::parseNumber(value.c_str(), v) || !std::isfinite(v)) {
        error = p.name + " refuses " + quoted(value) + "; give " + p.validValues();
        return false;
    }
    out.number = v;
    return true;
}

Catalogue::Catalogue(const std::vector<ovra::ParamInfo>& table, const std::string& effectName)
    : table_(table), effectName_(effectName) {
    for (size_t i = 0; i < table_.size(); ++i) {
        const ovra::ParamInfo& info = table_[i];
        ParamDesc p;
        p.index = static_cast<int32_t>(i);
        p.name = info.name;
        p.id = info.id;
        p.unit = info.unit;
        const size_t n = stepCount(info);
        for (size_t k = 0; k < n; ++k) p.steps.push_back(info.toText(info.toPlain(stepNormalized(k, n))));
        p.low = info.toText(info.toPlain(0.0f));
        p.high = info.toText(info.toPlain(1.0f));
        params_.push_back(std::move(p));
    }
}

const ParamDesc* Catalogue::voice() const {
    const ParamDesc* p = findParam(params_, "voice");
    return p != nullptr && p->stepped() ? p : nullptr;
}

float Catalogue::limit(int32_t index, float plain) const {
    const ovra::ParamInfo& i = info(index);
    if (std::isnan(plain)) return i.defaultValue;
    if (params_[static_cast<size_t>(index)].stepped()) return i.toPlain(i.toNormalized(plain));
    const float lo = std::fmin(i.minValue, i.maxValue), hi = std::fmax(i.minValue, i.maxValue);
    return std::fmin(std::fmax(plain, lo), hi);
}

std::string Catalogue::display(int32_t index, float plain) const {
    const ovra::ParamInfo& i = info(index);
    return i.toText(i.toPlain(i.toNormalized(plain)));
}

Setting Catalogue::step(int32_t index, size_t k) const {
    const ParamDesc& p = params_[static_cast<size_t>(index)];
    Setting s;
    s.index = index;
    s.plain = info(index).toPlain(stepNormalized(k, p.steps.size()));
    s.display = p.steps[k];
    return s;
}

bool Catalogue::resolve(const std::string& key, const std::string& value, Setting& out, std::string& error,
                        std::string* warning) const {
    const ParamDesc* p = findParam(params_, key);
    if (p == nullptr) {
        error = "unknown parameter " + quoted(trim(key)) + "; " + effectName_ + " has " + paramNames(params_);
        return false;
    }
    Value v;
    if (!parseValue(*p, value, v, error)) return false;
    if (v.isStep) {
        out = step(p->index, v.step);
        return true;
    }
    // A plain value as typed, read by the framework's text-entry rule, as the
    // plug-in takes it; outside the range the plug-in stores the nearer end.
    float typed = 0.0f;
    if (!info(p->index).fromText(v.text.c_str(), typed)) {
        error = p->name + " refuses " + quoted(v.text) + "; give " + p->validValues();
        return false;
    }
    out.index = p->index;
    out.plain = limit(p->index, typed);
    out.display = display(p->index, out.plain);
    const ovra::ParamInfo& i = info(p->index);
    if (warning != nullptr && (v.number < std::fmin(i.minValue, i.maxValue) || v.number > std::fmax(i.minValue, i.maxValue)))
        *warning = p->name + " " + quoted(v.text) + " is outside " + p->low + " to " + withUnit(p->high, p->unit) +
                   "; the plug-in set " + withUnit(out.display, p->unit);
    return true;
}

std::vector<float> Catalogue::defaults() const {
    std::vector<float> v;
    for (const ovra::ParamInfo& i : table_) v.push_back(i.defaultValue);
    return v;
}

bool Catalogue::preset(const std::string& name, std::vector<float>& plain, std::string& error) const {
    const gravemaw::FactoryPreset* p = gravemaw::findFactoryPreset(trim(name).c_str());
    if (p == nullptr) {
        std::string names;
        for (size_t k = 0; k < gravemaw::kNumFactoryPresets; ++k)
            names += std::string(k ? ", " : "") + "\"" + gravemaw::kFactoryPresets[k].name + "\" (" +
                     gravemaw::kFactoryPresets[k].slug + ")";
        error = "no preset " + quoted(trim(name)) + "; " + effectName_ + " has " + names;
        return false;
    }
    plain = defaults();
    for (size_t v = 0; v < p->numValues; ++v) {
        const size_t index = static_cast<size_t>(p->values[v].param);
        if (index < plain.size()) plain[index] = p->values[v].plain;
    }
    return true;
}

}  // namespace settings
