#include "tools/mic/set_changes.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace mic {
namespace {

// "+5", "-10", "+2.5 %": a sign, a number, the parameter's unit if any.
bool signedStep(const settings::ParamDesc& p, const std::string& text, float& amount) {
    if (text.empty() || (text[0] != '+' && text[0] != '-')) return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() + 1 || errno != 0 || !std::isfinite(v)) return false;
    const std::string rest = settings::trim(end);
    if (!rest.empty() && !settings::iequals(rest, p.unit)) return false;
    amount = static_cast<float>(v);
    return true;
}

bool isWord(const std::string& text, std::initializer_list<const char*> words) {
    for (const char* w : words)
        if (settings::iequals(text, w)) return true;
    return false;
}

}  // namespace

bool SetRequest::relative() const {
    for (const Change& c : changes)
        if (c.kind != Change::Kind::Value) return true;
    return false;
}

SetRequest parseSetRequest(const settings::Catalogue& cat, const std::string* preset,
                           const std::vector<std::string>& sets, const std::string* voice) {
    SetRequest r;
    std::string error;
    if (preset != nullptr) {
        if (settings::trim(*preset).empty()) throw RequestError{"--preset needs a preset's name or slug, not ''", 2};
        std::vector<float> plain = cat.defaults();
        if (!cat.preset(*preset, plain, error)) throw RequestError{error};
        for (const settings::ParamDesc& d : cat.params())
            r.changes.push_back({d.index, Change::Kind::Value, plain[static_cast<size_t>(d.index)]});
    }
    std::vector<std::pair<std::string, std::string>> requests;
    for (const std::string& s : sets) {
        std::pair<std::string, std::string> kv;
        if (!settings::splitAssignment(s, kv, error)) throw RequestError{error};
        requests.push_back(kv);
    }
    if (voice != nullptr) {
        if (settings::trim(*voice).empty()) throw RequestError{"--voice needs a voice's name or index, not ''", 2};
        const settings::ParamDesc* vp = cat.voice();
        if (vp == nullptr) throw RequestError{"Gravemaw has no Voice parameter"};
        requests.emplace_back(vp->id, *voice);
    }
    for (const auto& [key, raw] : requests) {
        const std::string value = settings::trim(raw);
        if (settings::iequals(settings::trim(key), "monitor")) {
            if (isWord(value, {"on", "yes", "true", "1"})) r.monitor = MonitorChange::On;
            else if (isWord(value, {"off", "no", "false", "0"})) r.monitor = MonitorChange::Off;
            else if (isWord(value, {"toggle"})) r.monitor = MonitorChange::Toggle;
            else throw RequestError{"Monitor refuses " + settings::quoted(value) + "; it takes on, off or toggle"};
            continue;
        }
        if (settings::iequals(settings::trim(key), "match")) {
            if (isWord(value, {"on", "yes", "true", "1"})) r.match = MonitorChange::On;
            else if (isWord(value, {"off", "no", "false", "0"})) r.match = MonitorChange::Off;
            else if (isWord(value, {"toggle"})) r.match = MonitorChange::Toggle;
            else throw RequestError{"Match refuses " + settings::quoted(value) + "; it takes on, off or toggle", 2};
            continue;
        }
        const settings::ParamDesc* p = settings::findParam(cat.params(), key);
        Change c;
        if (p != nullptr && p->stepped() && isWord(value, {"next", "prev", "previous"})) {
            c = {p->index, settings::iequals(value, "next") ? Change::Kind::Next : Change::Kind::Previous, 0.0f};
        } else if (p != nullptr && isWord(value, {"toggle"})) {
            if (p->steps.size() != 2)
                throw RequestError{p->name + " is not a switch: toggle flips a parameter of two values; give " +
                                   p->name + " next, prev or a value"};
            c = {p->index, Change::Kind::Toggle, 0.0f};
        } else if (float step = 0.0f; p != nullptr && signedStep(*p, value, step)) {
            c = {p->index, Change::Kind::Step, step};
        } else {
            settings::Setting s;
            std::string warning;
            if (!cat.resolve(key, raw, s, error, &warning)) throw RequestError{error};
            if (!warning.empty()) r.warnings.push_back(warning);
            c = {s.index, Change::Kind::Value, s.plain};
        }
        r.changes.push_back(c);
    }
    return r;
}

std::vector<float> applyChanges(const settings::Catalogue& cat, const SetRequest& r, std::vector<float> v) {
    for (const Change& c : r.changes) {
        const settings::ParamDesc& p = cat.params()[static_cast<size_t>(c.index)];
        float& slot = v[static_cast<size_t>(c.index)];
        switch (c.kind) {
            case Change::Kind::Value:
                slot = c.amount;
                break;
            case Change::Kind::Step:
                slot = cat.limit(c.index, slot + c.amount);
                break;
            case Change::Kind::Next:
            case Change::Kind::Previous: {
                // The step nearest the current value, then one on, round the list.
                const size_t n = p.steps.size();
                size_t at = 0;
                for (size_t k = 0; k < n; ++k)
                    if (std::fabs(cat.step(c.index, k).plain - slot) < std::fabs(cat.step(c.index, at).plain - slot)) at = k;
                at = c.kind == Change::Kind::Next ? (at + 1) % n : (at + n - 1) % n;
                slot = cat.step(c.index, at).plain;
                break;
            }
            case Change::Kind::Toggle:
                slot = std::fabs(slot - cat.step(c.index, 0).plain) <= std::fabs(slot - cat.step(c.index, 1).plain)
                           ? cat.step(c.index, 1).plain
                           : cat.step(c.index, 0).plain;
                break;
        }
    }
    return v;
}

std::vector<bool> namedParams(const settings::Catalogue& cat, const SetRequest& r) {
    std::vector<bool> named(cat.size(), false);
    for (const Change& c : r.changes) named[static_cast<size_t>(c.index)] = true;
    return named;
}

bool applyMonitor(MonitorChange m, bool on) {
    switch (m) {
        case MonitorChange::On: return true;
        case MonitorChange::Off: return false;
        case MonitorChange::Toggle: return !on;
        case MonitorChange::None: break;
    }
    return on;
}

}  // namespace mic
