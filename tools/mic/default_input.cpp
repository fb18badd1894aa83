#include "tools/mic/default_input.h"

#include <spa/utils/json.h>

#include <map>

namespace mic {

std::string defaultNodeName(const std::string& json) {
    spa_json it[2];
    spa_json_init(&it[0], json.data(), json.size());
    if (spa_json_enter_object(&it[0], &it[1]) <= 0) return "";
    char key[64];
    while (spa_json_get_string(&it[1], key, sizeof key) > 0) {
        const char* value = nullptr;
        const int len = spa_json_next(&it[1], &value);
        if (len <= 0) break;
        if (std::string(key) != "name" || !spa_json_is_string(value, len)) continue;
        std::string out(static_cast<size_t>(len) + 1, '\0');
        if (spa_json_parse_stringn(value, len, out.data(), static_cast<int>(out.size())) <= 0) return "";
        out.resize(std::char_traits<char>::length(out.c_str()));
        return out;
    }
    return "";
}

std::string defaultValue(const std::string& node) {
    std::string v = "{ \"name\": \"";
    for (const char c : node) {
        if (c == '"' || c == '\\') v += '\\';
        v += c;
    }
    return v + "\" }";
}

bool readDefaults(PipeWire& pw, Defaults& out, std::string& error) {
    std::map<std::string, std::string> values;
    if (!pw.readMetadata("default", values, error)) return false;
    out = Defaults{};
    if (const auto c = values.find(kConfiguredSourceKey); c != values.end()) out.configured = defaultNodeName(c->second);
    if (const auto e = values.find(kSourceKey); e != values.end()) out.effective = defaultNodeName(e->second);
    return true;
}

bool setConfiguredSource(PipeWire& pw, const std::string& node, std::string& error) {
    if (node.empty()) return pw.setMetadata("default", kConfiguredSourceKey, nullptr, nullptr, error);
    const std::string value = defaultValue(node);
    return pw.setMetadata("default", kConfiguredSourceKey, "Spa:String:JSON", value.c_str(), error);
}

bool restoreConfiguredSource(PipeWire& pw, const std::string& node, const std::string& previous, std::string& error) {
    Defaults now;
    if (!readDefaults(pw, now, error)) return false;
    if (now.configured != node) return true;  // the user chose another since
    return setConfiguredSource(pw, previous, error);
}

bool HeldDefault::take(PipeWire& pw, const std::string& node, const Defaults& before, std::string& error) {
    if (!setConfiguredSource(pw, node, error)) return false;
    pw_ = &pw;
    node_ = node;
    previous_ = before.configured != node ? before.configured : "";
    return true;
}

void HeldDefault::giveBack() {
    std::string ignored;
    if (pw_ != nullptr && !pw_->broken()) restoreConfiguredSource(*pw_, node_, previous_, ignored);
    pw_ = nullptr;
}

}  // namespace mic
