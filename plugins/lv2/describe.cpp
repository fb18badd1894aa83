// Writes the LV2 bundle's description from the effects' own parameter tables
// and presets: manifest.ttl, gravemaw.ttl and gate.ttl (each plug-in and its
// ports) and presets.ttl. Run at build time; the binary's file name is the
// argument.
//   gravemaw-lv2-describe OUT_DIR BINARY_FILE_NAME MINOR MICRO
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "effect/factory_presets.h"
#include "effect/gate_effect.h"
#include "effect/gravemaw.h"
#include "lv2/ports.h"

namespace {

const char* const kPrefixes =
    "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
    "@prefix foaf: <http://xmlns.com/foaf/0.1/> .\n"
    "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
    "@prefix mod: <http://moddevices.com/ns/mod#> .\n"
    "@prefix pg: <http://lv2plug.in/ns/ext/port-groups#> .\n"
    "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
    "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
    "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
    "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n\n";

// A Turtle decimal: always with a point, so it reads as a number of the
// same value in every locale and every parser.
std::string decimal(float v) {
    char buf[48];
    if (v == std::trunc(v) && std::fabs(v) < 1e7f)
        std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(v));
    else
        std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
    return buf;
}

// A Turtle string literal.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// What the description says of a plug-in beside its effect's table.
// A page of controls for hosts that show a plug-in a few controls at a time
// (four encoders to a page on a board): each group names its members by the
// parameter table's identifiers.
struct ControlGroup {
    const char* symbol;
    const char* label;
    std::array<const char*, 4> members;  // null past the last
};

struct PluginText {
    const char* uri;
    const char* file;      // its description in the bundle
    const char* lv2Class;  // in the lv2: vocabulary
    const char* comment;
    const std::array<lv2port::AudioPort, 4>& audio;
    std::array<ControlGroup, 3> groups;  // symbol null past the last
};

const PluginText kGravemawText = {
    lv2port::kPluginUri, "gravemaw.ttl", "PitchPlugin",
    "A voice into one of twelve dark characters: pitch-shifted heads, throat filters, drive, a crypt echo and a "
    "horde of copies.",
    lv2port::kAudioPorts,
    {{{"voice", "Voice", {"voice", "possession", "mix", "throat"}},
      {"horde", "Horde and crypt", {"horde", "crypt", "rasp", nullptr}},
      {"main", "Output", {"output", "bypass", nullptr, nullptr}}}},
};
const PluginText kGateText = {
    lv2port::gate::kUri, "gate.ttl", "GatePlugin",
    "A noise gate for the voice in front of Gravemaw: no latency, a threshold with hysteresis, hold and release; "
    "off until switched on.",
    lv2port::gate::kAudioPorts,
    {{{"level", "Level", {"enabled", "threshold", "hysteresis", nullptr}},
      {"time", "Time", {"hold", "release", nullptr, nullptr}},
      {nullptr, nullptr, {}}}},
};

// MOD's vocabulary bounds what its screens show: the maker at most 11
// characters, the plug-in's short name at most 16.
constexpr size_t kMaxBrand = 11;
constexpr size_t kMaxLabel = 16;

// The units the parameter tables use, as LV2's units vocabulary names them.
const char* unitUri(const std::string& unit) {
    if (unit == "%") return "units:pc";
    if (unit == "dB") return "units:db";
    if (unit == "ms") return "units:ms";
    return nullptr;
}

std::string presetUri(const gravemaw::FactoryPreset& p) {
    return std::string(lv2port::kPluginUri) + ":preset:" + p.slug;
}

std::string groupUri(const PluginText& text, const char* symbol) { return std::string(text.uri) + ":group:" + symbol; }

// The group of the parameter with that identifier; null when none has it.
const ControlGroup* groupOf(const PluginText& text, const std::string& id) {
    for (const ControlGroup& g : text.groups) {
        if (g.symbol == nullptr) break;
        for (const char* m : g.members)
            if (m != nullptr && id == m) return &g;
    }
    return nullptr;
}

void controlPort(std::FILE* f, uint32_t index, const ovra::ParamInfo& info, const std::string& group) {
    std::fprintf(f, "    [\n        a lv2:InputPort, lv2:ControlPort ;\n");
    std::fprintf(f, "        pg:group <%s> ;\n", group.c_str());
    std::fprintf(f, "        lv2:index %u ;\n        lv2:symbol %s ;\n        lv2:name %s ;\n", index,
                 quoted(info.id).c_str(), quoted(info.name).c_str());
    std::fprintf(f, "        lv2:default %s ;\n        lv2:minimum %s ;\n        lv2:maximum %s",
                 decimal(info.defaultValue).c_str(), decimal(info.minValue).c_str(),
                 decimal(info.maxValue).c_str());
    switch (info.kind) {
        case ovra::ParamKind::Choice:
            std::fprintf(f, " ;\n        lv2:portProperty lv2:integer, lv2:enumeration");
            for (size_t i = 0; i < info.choices.size(); ++i)
                std::fprintf(f, " ;\n        lv2:scalePoint [ rdfs:label %s ; rdf:value %s ]",
                             quoted(info.choices[i]).c_str(), decimal(static_cast<float>(i)).c_str());
            break;
        case ovra::ParamKind::Integer:
            std::fprintf(f, " ;\n        lv2:portProperty lv2:integer");
            break;
        case ovra::ParamKind::Toggle:
            std::fprintf(f, " ;\n        lv2:portProperty lv2:toggled");
            break;
        case ovra::ParamKind::Continuous:
            break;
    }
    if (const char* unit = unitUri(info.unit)) std::fprintf(f, " ;\n        units:unit %s", unit);
    if (!info.automatable)
        std::fprintf(f, " ;\n        lv2:portProperty <http://lv2plug.in/ns/ext/port-props#notAutomatic>");
    std::fprintf(f, "\n    ]");
}

// Every parameter in exactly one group and every member a parameter, each
// group's members in port order (hosts page them as they come); false with
// the reason otherwise, so that a change of the table cannot leave a control
// off every page.
bool groupsCover(const PluginText& text, const ovra::Plugin& fx, std::string& why) {
    for (int32_t i = 0; i < fx.numParams(); ++i)
        if (groupOf(text, fx.param(i).id) == nullptr) why = "parameter " + fx.param(i).id + " is in no group";
    for (const ControlGroup& g : text.groups) {
        if (g.symbol == nullptr) break;
        int32_t last = -1;
        for (const char* m : g.members) {
            if (m == nullptr) continue;
            int32_t at = -1;
            for (int32_t i = 0; i < fx.numParams(); ++i)
                if (fx.param(i).id == m) at = i;
            if (at < 0) why = std::string("group ") + g.symbol + " names " + m + ", no parameter";
            else if (at < last) why = std::string("group ") + g.symbol + " is out of port order at " + m;
            else if (groupOf(text, m) != &g) why = std::string(m) + " is in two groups";
            last = at;
        }
    }
    return why.empty();
}

// Both plug-ins belong to the effect's project; each file names it whole, so
// that either can be read alone.
bool writePlugin(const std::string& dir, const PluginText& text, const ovra::Plugin& fx, const ovra::Plugin& project,
                 int minor, int micro) {
    std::FILE* f = std::fopen((dir + "/" + text.file).c_str(), "w");
    if (f == nullptr) return false;
    std::fputs(kPrefixes, f);
    // The maker is the project's maintainer; hosts show it as the plug-in's.
    std::fprintf(f, "<%s:project>\n    a doap:Project ;\n    doap:name %s ;\n", lv2port::kPluginUri,
                 quoted(project.descriptor().name).c_str());
    std::fprintf(f, "    doap:maintainer [ a foaf:Person ; foaf:name %s ] .\n\n", quoted(project.descriptor().vendor).c_str());
    // The pages of controls, then the stereo input and output as one group each.
    for (const ControlGroup& g : text.groups) {
        if (g.symbol == nullptr) break;
        std::fprintf(f, "<%s>\n    a pg:InputGroup ;\n    lv2:symbol %s ;\n    rdfs:label %s .\n\n",
                     groupUri(text, g.symbol).c_str(), quoted(g.symbol).c_str(), quoted(g.label).c_str());
    }
    std::fprintf(f, "<%s>\n    a pg:InputGroup, pg:StereoGroup ;\n    lv2:symbol \"in\" ;\n    rdfs:label \"Input\" .\n\n",
                 groupUri(text, "in").c_str());
    std::fprintf(f, "<%s>\n    a pg:OutputGroup, pg:StereoGroup ;\n    lv2:symbol \"out\" ;\n    rdfs:label \"Output\" ;\n"
                 "    pg:source <%s> .\n\n", groupUri(text, "out").c_str(), groupUri(text, "in").c_str());
    std::fprintf(f, "<%s>\n    a lv2:Plugin, lv2:%s ;\n", text.uri, text.lv2Class);
    std::fprintf(f, "    lv2:project <%s:project> ;\n", lv2port::kPluginUri);
    std::fprintf(f, "    doap:name %s ;\n", quoted(fx.descriptor().name).c_str());
    std::fprintf(f, "    mod:brand %s ;\n    mod:label %s ;\n", quoted(fx.descriptor().vendor).c_str(),
                 quoted(fx.descriptor().name).c_str());
    std::fprintf(f, "    rdfs:comment %s ;\n", quoted(text.comment).c_str());
    std::fprintf(f, "    lv2:minorVersion %d ;\n    lv2:microVersion %d ;\n", minor, micro);
    std::fprintf(f, "    pg:mainInput <%s> ;\n    pg:mainOutput <%s> ;\n", groupUri(text, "in").c_str(),
                 groupUri(text, "out").c_str());
    std::fprintf(f, "    lv2:optionalFeature lv2:hardRTCapable ;\n    lv2:port\n");
    for (int32_t i = 0; i < fx.numParams(); ++i) {
        controlPort(f, static_cast<uint32_t>(i), fx.param(i), groupUri(text, groupOf(text, fx.param(i).id)->symbol));
        std::fputs(" ,\n", f);
    }
    for (size_t i = 0; i < 4; ++i) {
        const lv2port::AudioPort& a = text.audio[i];
        std::fprintf(f, "    [\n        a lv2:%s, lv2:AudioPort ;\n", a.input ? "InputPort" : "OutputPort");
        std::fprintf(f, "        lv2:index %u ;\n        lv2:symbol %s ;\n        lv2:name %s ;\n", a.index,
                     quoted(a.symbol).c_str(), quoted(a.name).c_str());
        // in_l, in_r, out_l, out_r: left then right of each group.
        std::fprintf(f, "        pg:group <%s> ;\n        lv2:designation pg:%s\n    ]%s\n",
                     groupUri(text, a.input ? "in" : "out").c_str(), i % 2 == 0 ? "left" : "right",
                     i + 1 < 4 ? " ," : " .");
    }
    return std::fclose(f) == 0;
}

std::string bankUri() { return std::string(lv2port::kPluginUri) + ":bank"; }

// The bank the presets belong to, for hosts that list presets by bank.
void writeBank(std::FILE* f) {
    std::fprintf(f, "<%s>\n    a pset:Bank ;\n    rdfs:label %s .\n\n", bankUri().c_str(),
                 quoted("Gravemaw factory presets").c_str());
}

bool writePresets(const std::string& path, const ovra::Plugin& fx) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    std::fputs(kPrefixes, f);
    writeBank(f);
    for (size_t k = 0; k < gravemaw::kNumFactoryPresets; ++k) {
        const gravemaw::FactoryPreset& p = gravemaw::kFactoryPresets[k];
        std::fprintf(f, "<%s>\n    a pset:Preset ;\n    lv2:appliesTo <%s> ;\n    pset:bank <%s> ;\n"
                     "    rdfs:label %s ;\n    lv2:port",
                     presetUri(p).c_str(), lv2port::kPluginUri, bankUri().c_str(), quoted(p.name).c_str());
        // Every control, so that a preset leaves nothing of the last setting.
        // Bypass is the plug-in's own control, not the host's enable port
        // (which has the opposite sense and which no port here designates),
        // so a preset sets it too.
        for (int32_t i = 0; i < fx.numParams(); ++i) {
            const ovra::ParamInfo& info = fx.param(i);
            float value = info.defaultValue;
            for (size_t v = 0; v < p.numValues; ++v)
                if (p.values[v].param == i) value = p.values[v].plain;
            std::fprintf(f, "%s [ lv2:symbol %s ; pset:value %s ]", i == 0 ? "" : " ,\n             ",
                         quoted(info.id).c_str(), decimal(value).c_str());
        }
        std::fputs(" .\n\n", f);
    }
    return std::fclose(f) == 0;
}

bool writeManifest(const std::string& path, const char* binary) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    std::fputs(kPrefixes, f);
    for (const PluginText* p : {&kGravemawText, &kGateText})
        std::fprintf(f, "<%s>\n    a lv2:Plugin ;\n    lv2:binary <%s> ;\n    rdfs:seeAlso <%s> .\n\n", p->uri,
                     binary, p->file);
    for (size_t k = 0; k < gravemaw::kNumFactoryPresets; ++k)
        std::fprintf(f, "<%s>\n    a pset:Preset ;\n    lv2:appliesTo <%s> ;\n    rdfs:seeAlso <presets.ttl> .\n\n",
                     presetUri(gravemaw::kFactoryPresets[k]).c_str(), lv2port::kPluginUri);
    return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s OUT_DIR BINARY_FILE_NAME MINOR_VERSION MICRO_VERSION\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const std::unique_ptr<gravemaw::Gravemaw> fx = std::make_unique<gravemaw::Gravemaw>();
    const std::unique_ptr<gravemaw::GateEffect> gate = std::make_unique<gravemaw::GateEffect>();
    const int minor = std::atoi(argv[3]), micro = std::atoi(argv[4]);
    for (const auto& [text, fx] : {std::pair<const PluginText*, const ovra::Plugin*>{&kGravemawText, fx.get()},
                                   std::pair<const PluginText*, const ovra::Plugin*>{&kGateText, gate.get()}}) {
        std::string why;
        if (!groupsCover(*text, *fx, why)) {
            std::fprintf(stderr, "%s: %s: %s\n", argv[0], text->uri, why.c_str());
            return 1;
        }
        if (std::strlen(fx->descriptor().name) > kMaxLabel || std::strlen(fx->descriptor().vendor) > kMaxBrand) {
            std::fprintf(stderr, "%s: %s: its name (at most %zu characters) or maker (at most %zu) is too long for "
                         "board hosts\n", argv[0], text->uri, kMaxLabel, kMaxBrand);
            return 1;
        }
    }
    const bool ok = writeManifest(dir + "/manifest.ttl", argv[2]) &&
                    writePlugin(dir, kGravemawText, *fx, *fx, minor, micro) &&
                    writePlugin(dir, kGateText, *gate, *fx, minor, micro) && writePresets(dir + "/presets.ttl", *fx);
    if (!ok) {
        std::fprintf(stderr, "%s: cannot write the description into %s: %s\n", argv[0], dir.c_str(),
                     std::strerror(errno));
        return 1;
    }
    return 0;
}
