#include "tools/mic/filter_config.h"

#include <cctype>
#include <charconv>
#include <cmath>

#include "lv2/ports.h"
#include "tools/mic/match_stage.h"
#include "tools/settings/settings.h"

namespace mic {
namespace {

std::string indent(const std::string& text, const std::string& by) {
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        out += line.empty() ? "\n" : by + line + "\n";
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// The length of the whole UTF-8 sequence at `s` (2 to 4), or 1 for a byte
// that starts none: what PipeWire's parser takes inside a string.
size_t utf8Length(const unsigned char* s, size_t n) {
    const unsigned char c = s[0];
    size_t len = 1;
    if (c >= 0xc2 && c <= 0xdf) len = 2;
    else if (c >= 0xe0 && c <= 0xef) len = 3;
    else if (c >= 0xf0 && c <= 0xf4) len = 4;
    if (len == 1 || len > n) return 1;
    for (size_t k = 1; k < len; ++k)
        if ((s[k] & 0xc0) != 0x80) return 1;
    return len;
}

}  // namespace

std::string nodeNameFor(const std::string& description) {
    std::string s;
    for (const char ch : description) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) && c < 0x80) {
            s += static_cast<char>(std::tolower(c));
        } else if (!s.empty() && s.back() != '_') {
            s += '_';
        }
    }
    while (!s.empty() && s.back() == '_') s.pop_back();
    if (s.empty()) s = "microphone";
    return s.rfind("gravemaw", 0) == 0 ? s : "gravemaw_" + s;
}

std::string captureNodeNameFor(const std::string& description) { return nodeNameFor(description) + ".capture"; }

std::string shownText(const std::string& s) { return commentText(s) == s ? s : settings::quoted(s); }

bool validName(const std::string& s) { return !s.empty() && s.size() <= kMaxName && commentText(s) == s; }

std::string configString(const std::string& s) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = b[i];
        const size_t len = utf8Length(b + i, s.size() - i);
        if (len > 1) {
            out.append(s, i, len);
            i += len;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    return out + "\"";
}

// A port of a node of the graph: the same audio port symbols in both plug-ins.
static std::string portRef(const char* node, size_t audioPort) {
    return configString(std::string(node) + ":" + lv2port::kAudioPorts[audioPort].symbol);
}

std::string commentText(const std::string& s) {
    // settings::quoted's escapes without its quotes, and without the escape
    // it puts before a quote or backslash, which a comment does not need.
    const std::string q = settings::quoted(s);
    std::string out;
    for (size_t i = 1; i + 1 < q.size(); ++i) {
        if (q[i] == '\\' && (q[i + 1] == '\\' || q[i + 1] == '\'')) ++i;
        else if (q[i] == '\\') out += q[i++];
        out += q[i];
    }
    return out;
}

std::string configNumber(float v) {
    // Shortest round trip, with a point whatever the locale.
    char buf[32];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// The voice among the configuration's controls, by its symbol.
static int voiceIndexOfControls(const MicConfig& c) {
    for (size_t i = 0; i < c.symbols.size() && i < c.controls.size(); ++i)
        if (c.symbols[i] == "voice") return static_cast<int>(std::lround(c.controls[i]));
    return -1;
}

std::string moduleArgs(const MicConfig& c) {
    const std::string name = nodeNameFor(c.description);
    std::string controls;
    for (size_t i = 0; i < c.symbols.size() && i < c.controls.size(); ++i)
        controls += "            " + configString(c.symbols[i]) + " = " + configNumber(c.controls[i]) + "\n";
    std::string gate;
    for (const auto& [prop, value] : gateControls(c.gate))
        gate += "            " + configString(prop.substr(prop.find(':') + 1)) + " = " + configNumber(value) + "\n";
    std::string a;
    a += "{\n";
    a += "    node.description = " + configString(c.description) + "\n";
    a += "    media.name = " + configString(c.description) + "\n";
    a += "    filter.graph = {\n";
    a += "        nodes = [\n";
    a += "            {\n";
    a += "                type = lv2\n";
    a += "                name = " + std::string(kGateNode) + "\n";
    a += "                plugin = " + configString(lv2port::gate::kUri) + "\n";
    a += "                control = {\n" + indent(gate, "        ") + "                }\n";
    a += "            }\n";
    a += "            {\n";
    a += "                type = lv2\n";
    a += "                name = " + std::string(kGraphNode) + "\n";
    a += "                plugin = " + configString(lv2port::kPluginUri) + "\n";
    a += "                control = {\n" + indent(controls, "        ") + "                }\n";
    a += "            }\n";
    // The match stage: a mixer per channel after Gravemaw, the channel on its
    // first two inputs with the gains matchGains gives (off: the first alone
    // at 1, the samples pass as they are; the other inputs at 0 so that
    // nothing is added to them), and the switch, an unlinked mixer whose
    // first gain says whether matching is on.
    const auto stageGains = matchGains(c.match, voiceIndexOfControls(c));
    for (const char* stage : {kMatchLeftNode, kMatchRightNode, kMatchNode}) {
        const bool isSwitch = stage == std::string(kMatchNode);
        const float first = isSwitch ? (c.match ? 1.0f : 0.0f) : stageGains[0].second;
        const float second = isSwitch ? 0.0f : stageGains[1].second;
        std::string gains = "                    " + configString(kMixerGain) + " = " + configNumber(first) + "\n";
        gains += "                    " + configString(kMixerSecondGain) + " = " + configNumber(second) + "\n";
        for (int k = 3; k <= 8; ++k)
            gains += "                    " + configString("Gain " + std::to_string(k)) + " = 0\n";
        a += "            {\n";
        a += "                type = builtin\n";
        a += "                name = " + std::string(stage) + "\n";
        a += "                label = " + std::string(kMixerLabel) + "\n";
        a += "                control = {\n" + gains + "                }\n";
        a += "            }\n";
    }
    a += "        ]\n";
    a += "        links = [\n";
    a += "            { output = " + portRef(kGateNode, 2) + " input = " + portRef(kGraphNode, 0) + " }\n";
    a += "            { output = " + portRef(kGateNode, 3) + " input = " + portRef(kGraphNode, 1) + " }\n";
    for (const char* in : {":In 1", ":In 2"}) {
        a += "            { output = " + portRef(kGraphNode, 2) + " input = " + configString(kMatchLeftNode + std::string(in)) + " }\n";
        a += "            { output = " + portRef(kGraphNode, 3) + " input = " + configString(kMatchRightNode + std::string(in)) + " }\n";
    }
    a += "        ]\n";
    a += "        inputs = [ " + portRef(kGateNode, 0) + " " + portRef(kGateNode, 1) + " ]\n";
    a += "        outputs = [ " + configString(std::string(kMatchLeftNode) + ":Out") + " " +
         configString(std::string(kMatchRightNode) + ":Out") + " ]\n";
    a += "    }\n";
    // The capture side is passive: the microphone behind it runs only while
    // something records from the virtual one. A mono source feeds both
    // inputs (the session manager links its one port to both).
    a += "    capture.props = {\n";
    a += "        node.name = " + configString(captureNodeNameFor(c.description)) + "\n";
    a += "        node.description = " + configString(c.description + " input") + "\n";
    a += "        node.passive = true\n";
    a += "        audio.channels = 2\n";
    a += "        audio.position = [ FL FR ]\n";
    if (!c.source.empty()) a += "        target.object = " + configString(c.source) + "\n";
    // Both nodes ask for the quantum: whichever side runs, the graph takes the smallest request.
    if (c.latency.any()) a += "        " + latencyProperty(c.latency) + "\n";
    a += "        " + std::string(kMarkerKey) + " = " + configString(name) + "\n";
    a += "    }\n";
    a += "    playback.props = {\n";
    a += "        node.name = " + configString(name) + "\n";
    a += "        node.description = " + configString(c.description) + "\n";
    a += "        media.class = Audio/Source\n";
    a += "        audio.channels = 2\n";
    a += "        audio.position = [ FL FR ]\n";
    if (c.latency.any()) a += "        " + latencyProperty(c.latency) + "\n";
    a += "        " + std::string(kMarkerKey) + " = " + configString(name) + "\n";
    a += "    }\n";
    a += "}\n";
    return a;
}

std::string confFragment(const MicConfig& c, const std::vector<std::string>& note) {
    std::string f;
    for (const std::string& line : note) f += line.empty() ? "#\n" : "# " + commentText(line) + "\n";
    f += "context.modules = [\n";
    f += "    {\n";
    f += "        name = libpipewire-module-filter-chain\n";
    // A microphone that cannot start (its plug-in gone, say) must not stop
    // PipeWire from starting.
    f += "        flags = [ nofail ]\n";
    f += "        args = " + indent(moduleArgs(c), "        ").substr(8);
    f += "    }\n";
    f += "]\n";
    return f;
}

}  // namespace mic
