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
struct PluginText {
    const char* uri;
    const char* file;      // its description in the bundle
    const char* lv2Class;  // in the lv2: vocabulary
    const char* comment;
    const std::array<lv2port::AudioPort, 4>& audio;
};

const PluginText kGravemawText = {
    lv2port::kPluginUri, "gravemaw.ttl", "PitchPlugin",
    "A voice into one of twelve dark characters: pitch-shifted heads, throat filters, drive, a crypt echo and a "
    "horde of copies.",
    lv2port::kAudioPorts,
};
const PluginText kGateText = {
    lv2port::gate::kUri, "gate.ttl", "GatePlugin",
    "A noise gate for the voice in front of Gravemaw: no latency, a threshold with hysteresis, hold and release; "
    "off until switched on.",
    lv2port::gate::kAudioPorts,
};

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

void controlPort(std::FILE* f, uint32_t index, const ovra::ParamInfo& info) {
    std::fprintf(f, "    [\n        a lv2:InputPort, lv2:ControlPort ;\n");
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
    std::fprintf(f, "<%s>\n    a lv2:Plugin, lv2:%s ;\n", text.uri, text.lv2Class);
    std::fprintf(f, "    lv2:project <%s:project> ;\n", lv2port::kPluginUri);
    std::fprintf(f, "    doap:name %s ;\n", quoted(fx.descriptor().name).c_str());
    std::fprintf(f, "    rdfs:comment %s ;\n", quoted(text.comment).c_str());
    std::fprintf(f, "    lv2:minorVersion %d ;\n    lv2:microVersion %d ;\n", minor, micro);
    std::fprintf(f, "    lv2:optionalFeature lv2:hardRTCapable ;\n    lv2:port\n");
    for (int32_t i = 0; i < fx.numParams(); ++i) {
        controlPort(f, static_cast<uint32_t>(i), fx.param(i));
        std::fputs(" ,\n", f);
    }
    for (size_t i = 0; i < 4; ++i) {
        const lv2port::AudioPort& a = text.audio[i];
        std::fprintf(f, "    [\n        a lv2:%s, lv2:AudioPort ;\n", a.input ? "InputPort" : "OutputPort");
        std::fprintf(f, "        lv2:index %u ;\n        lv2:symbol %s ;\n        lv2:name %s\n    ]%s\n", a.index,
                     quoted(a.symbol).c_str(), quoted(a.name).c_str(), i + 1 < 4 ? " ," : " .");
    }
    return std::fclose(f) == 0;
}

bool writePresets(const std::string& path, const ovra::Plugin& fx) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    std::fputs(kPrefixes, f);
    for (size_t k = 0; k < gravemaw::kNumFactoryPresets; ++k) {
        const gravemaw::FactoryPreset& p = gravemaw::kFactoryPresets[k];
        std::fprintf(f, "<%s>\n    a pset:Preset ;\n    lv2:appliesTo <%s> ;\n    rdfs:label %s ;\n    lv2:port",
                     presetUri(p).c_str(), lv2port::kPluginUri, quoted(p.name).c_str());
        // Every control, so that a preset leaves nothing of the last setting.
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
