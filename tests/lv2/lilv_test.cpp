// The LV2 bundle as hosts see it, through lilv: found on LV2_PATH, described
// as the effect's own parameter table describes it, its presets the chosen
// settings, and its samples through lilv's instance those of the VST 2.x
// library of this build.
#include <gtest/gtest.h>
#include <lilv/lilv.h>
#include <lv2/core/lv2.h>
#include <lv2/presets/presets.h>
#include <lv2/units/units.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "effect/factory_presets.h"
#include "effect/gate_effect.h"
#include "effect/gravemaw.h"
#include "lv2/ports.h"
#include "tests/support/reference_render.h"

namespace {

using reference::Plan;
using reference::Stereo;

// One world over LV2_PATH: the bundles folder of this build, then the
// system's, where LV2's own vocabularies (lv2core.lv2 and the rest) live.
class Lilv : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string path = std::string(GRAVEMAW_LV2_BUNDLES) + ":/usr/lib/lv2";
        setenv("LV2_PATH", path.c_str(), 1);
        world = lilv_world_new();
        lilv_world_load_all(world);
        for (auto [found, uri] : {std::pair{&plugin, lv2port::kPluginUri}, std::pair{&gate, lv2port::gate::kUri}}) {
            LilvNode* node = lilv_new_uri(world, uri);
            *found = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), node);
            lilv_node_free(node);
        }
    }
    static void TearDownTestSuite() { lilv_world_free(world); }

public:
    static std::string text(const LilvNode* n) { return n != nullptr ? lilv_node_as_string(n) : "(none)"; }

protected:
    LilvNode* node(const char* uri) {
        nodes.emplace_back(lilv_new_uri(world, uri), lilv_node_free);
        return nodes.back().get();
    }

    static LilvWorld* world;
    static const LilvPlugin* plugin;
    static const LilvPlugin* gate;
    std::vector<std::unique_ptr<LilvNode, void (*)(LilvNode*)>> nodes;
    const std::unique_ptr<gravemaw::Gravemaw> table = std::make_unique<gravemaw::Gravemaw>();
};
LilvWorld* Lilv::world = nullptr;
const LilvPlugin* Lilv::plugin = nullptr;
const LilvPlugin* Lilv::gate = nullptr;

TEST_F(Lilv, FindsTheBundleOnLv2Path) {
    ASSERT_NE(plugin, nullptr) << "no " << lv2port::kPluginUri << " on LV2_PATH";
    EXPECT_TRUE(lilv_plugin_verify(plugin));
    LilvNode* name = lilv_plugin_get_name(plugin);
    LilvNode* author = lilv_plugin_get_author_name(plugin);
    EXPECT_EQ(text(name), "Gravemaw");
    EXPECT_EQ(text(author), "Hollowquill");
    lilv_node_free(name);
    lilv_node_free(author);
    EXPECT_EQ(text(lilv_plugin_class_get_uri(lilv_plugin_get_class(plugin))), LV2_CORE__PitchPlugin);
    char* binary = lilv_file_uri_parse(lilv_node_as_uri(lilv_plugin_get_library_uri(plugin)), nullptr);
    EXPECT_EQ(std::string(binary), std::string(GRAVEMAW_LV2_BUNDLES) + "/gravemaw.lv2/gravemaw.so");
    lilv_free(binary);
    EXPECT_EQ(lilv_nodes_size(lilv_plugin_get_required_features(plugin)), 0u);
}

// Every control port is its parameter: index, symbol, name, range, default,
// kind and unit as the table has them; the audio ports follow.
void expectPortsAre(LilvWorld* world, const LilvPlugin* plugin, const ovra::Plugin& table,
                    const std::array<lv2port::AudioPort, 4>& audioPorts) {
    const auto uri = [&](const char* u) {
        return std::unique_ptr<LilvNode, void (*)(LilvNode*)>(lilv_new_uri(world, u), lilv_node_free);
    };
    const auto control = uri(LV2_CORE__ControlPort), input = uri(LV2_CORE__InputPort);
    const auto integer = uri(LV2_CORE__integer), enumeration = uri(LV2_CORE__enumeration);
    const auto toggled = uri(LV2_CORE__toggled), unit = uri(LV2_UNITS__unit), audio = uri(LV2_CORE__AudioPort);
    const std::map<std::string, std::string> unitUris = {{"%", LV2_UNITS__pc}, {"dB", LV2_UNITS__db}, {"ms", LV2_UNITS__ms}};
    const uint32_t numControls = static_cast<uint32_t>(table.numParams());
    ASSERT_EQ(lilv_plugin_get_num_ports(plugin), numControls + 4);
    for (uint32_t i = 0; i < numControls; ++i) {
        const ovra::ParamInfo& p = table.params()[i];
        SCOPED_TRACE(p.name);
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
        ASSERT_NE(port, nullptr);
        EXPECT_TRUE(lilv_port_is_a(plugin, port, control.get()));
        EXPECT_TRUE(lilv_port_is_a(plugin, port, input.get()));
        EXPECT_EQ(Lilv::text(lilv_port_get_symbol(plugin, port)), p.id);
        LilvNode* name = lilv_port_get_name(plugin, port);
        EXPECT_EQ(Lilv::text(name), p.name);
        lilv_node_free(name);
        LilvNode *def = nullptr, *min = nullptr, *max = nullptr;
        lilv_port_get_range(plugin, port, &def, &min, &max);
        EXPECT_EQ(lilv_node_as_float(def), p.defaultValue);
        EXPECT_EQ(lilv_node_as_float(min), p.minValue);
        EXPECT_EQ(lilv_node_as_float(max), p.maxValue);
        lilv_node_free(def);
        lilv_node_free(min);
        lilv_node_free(max);

        const bool choice = p.kind == ovra::ParamKind::Choice;
        EXPECT_EQ(lilv_port_has_property(plugin, port, integer.get()), choice || p.kind == ovra::ParamKind::Integer);
        EXPECT_EQ(lilv_port_has_property(plugin, port, enumeration.get()), choice);
        EXPECT_EQ(lilv_port_has_property(plugin, port, toggled.get()), p.kind == ovra::ParamKind::Toggle);
        LilvNodes* units = lilv_port_get_value(plugin, port, unit.get());
        const auto expectedUnit = unitUris.find(p.unit);
        EXPECT_EQ(units != nullptr ? Lilv::text(lilv_nodes_get_first(units)) : "",
                  expectedUnit != unitUris.end() ? expectedUnit->second : "");
        lilv_nodes_free(units);

        std::map<float, std::string> points;
        LilvScalePoints* scale = lilv_port_get_scale_points(plugin, port);
        LILV_FOREACH (scale_points, it, scale) {
            const LilvScalePoint* sp = lilv_scale_points_get(scale, it);
            points[lilv_node_as_float(lilv_scale_point_get_value(sp))] = Lilv::text(lilv_scale_point_get_label(sp));
        }
        lilv_scale_points_free(scale);
        std::map<float, std::string> expected;
        if (choice)
            for (size_t k = 0; k < p.choices.size(); ++k) expected[static_cast<float>(k)] = p.choices[k];
        EXPECT_EQ(points, expected);
    }
    for (const lv2port::AudioPort& a : audioPorts) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, a.index);
        ASSERT_NE(port, nullptr);
        EXPECT_TRUE(lilv_port_is_a(plugin, port, audio.get()));
        EXPECT_EQ(lilv_port_is_a(plugin, port, input.get()), a.input);
        EXPECT_EQ(Lilv::text(lilv_port_get_symbol(plugin, port)), a.symbol);
    }
}

TEST_F(Lilv, ControlPortsAreTheParameters) {
    ASSERT_NE(plugin, nullptr);
    expectPortsAre(world, plugin, *table, lv2port::kAudioPorts);
}

// The presets are the chosen settings, by name, each setting every control.
TEST_F(Lilv, PresetsAreTheChosenSettings) {
    ASSERT_NE(plugin, nullptr);
    LilvNode* presetClass = node(LV2_PRESETS__Preset);
    LilvNode* label = node("http://www.w3.org/2000/01/rdf-schema#label");
    LilvNode* portPred = node(LV2_CORE__port);
    LilvNode* symbolPred = node(LV2_CORE__symbol);
    LilvNode* valuePred = node(LV2_PRESETS__value);
    std::map<std::string, std::map<std::string, float>> found;
    LilvNodes* presets = lilv_plugin_get_related(plugin, presetClass);
    LILV_FOREACH (nodes, it, presets) {
        const LilvNode* preset = lilv_nodes_get(presets, it);
        lilv_world_load_resource(world, preset);
        LilvNode* name = lilv_world_get(world, preset, label, nullptr);
        std::map<std::string, float>& values = found[text(name)];
        lilv_node_free(name);
        LilvNodes* ports = lilv_world_find_nodes(world, preset, portPred, nullptr);
        LILV_FOREACH (nodes, p, ports) {
            const LilvNode* port = lilv_nodes_get(ports, p);
            LilvNode* symbol = lilv_world_get(world, port, symbolPred, nullptr);
            LilvNode* value = lilv_world_get(world, port, valuePred, nullptr);
            values[text(symbol)] = lilv_node_as_float(value);
            lilv_node_free(symbol);
            lilv_node_free(value);
        }
        lilv_nodes_free(ports);
    }
    lilv_nodes_free(presets);

    std::map<std::string, std::map<std::string, float>> expected;
    for (size_t k = 0; k < gravemaw::kNumFactoryPresets; ++k) {
        const gravemaw::FactoryPreset& preset = gravemaw::kFactoryPresets[k];
        std::map<std::string, float>& values = expected[preset.name];
        for (const ovra::ParamInfo& p : table->params()) values[p.id] = p.defaultValue;
        for (size_t v = 0; v < preset.numValues; ++v)
            values[table->params()[static_cast<size_t>(preset.values[v].param)].id] = preset.values[v].plain;
    }
    EXPECT_EQ(found, expected);
    EXPECT_EQ(found.count("The Legion, the whole horde"), 1u);
}

// What board hosts read beside the ports: every control in one group of at
// most four (a page of encoders), the voice's page holding the voice and its
// main amounts; the stereo input and output as groups; MOD's short brand and
// label within their bounds; the version the build rule gives; the presets in
// one bank; no port designated as the host's own enable.
TEST_F(Lilv, BoardHostsFindGroupsBrandVersionAndBank) {
    ASSERT_NE(plugin, nullptr);
    ASSERT_NE(gate, nullptr);
    const char* const pg = "http://lv2plug.in/ns/ext/port-groups#";
    const char* const mod = "http://moddevices.com/ns/mod#";
    LilvNode* groupPred = node((std::string(pg) + "group").c_str());
    LilvNode* symbolPred = node(LV2_CORE__symbol);
    LilvNode* designation = node(LV2_CORE__designation);
    LilvNode* enabled = node(LV2_CORE__enabled);
    const auto one = [&](const LilvPlugin* p, const std::string& uri) {
        LilvNodes* v = lilv_plugin_get_value(p, node(uri.c_str()));
        const std::string out = v != nullptr && lilv_nodes_size(v) == 1 ? text(lilv_nodes_get_first(v)) : "(not one)";
        lilv_nodes_free(v);
        return out;
    };
    const std::map<std::string, std::vector<std::string>> effectPages = {
        {"voice", {"voice", "possession", "mix", "throat"}}, {"horde", {"horde", "crypt", "rasp"}},
        {"main", {"output", "bypass"}}, {"in", {"in_l", "in_r"}}, {"out", {"out_l", "out_r"}}};
    for (const LilvPlugin* p : {plugin, gate}) {
        const bool isGate = p == gate;
        SCOPED_TRACE(isGate ? "gate" : "effect");
        std::map<std::string, std::vector<std::string>> pages;
        for (uint32_t i = 0; i < lilv_plugin_get_num_ports(p); ++i) {
            const LilvPort* port = lilv_plugin_get_port_by_index(p, i);
            const std::string symbol = text(lilv_port_get_symbol(p, port));
            LilvNodes* groups = lilv_port_get_value(p, port, groupPred);
            ASSERT_EQ(groups != nullptr ? lilv_nodes_size(groups) : 0u, 1u) << symbol << " is in one group";
            LilvNode* groupSymbol = lilv_world_get(world, lilv_nodes_get_first(groups), symbolPred, nullptr);
            pages[text(groupSymbol)].push_back(symbol);
            lilv_node_free(groupSymbol);
            lilv_nodes_free(groups);
            LilvNodes* designations = lilv_port_get_value(p, port, designation);
            LILV_FOREACH (nodes, d, designations)
                EXPECT_FALSE(lilv_node_equals(lilv_nodes_get(designations, d), enabled)) << symbol;
            lilv_nodes_free(designations);
        }
        for (const auto& [group, members] : pages) EXPECT_LE(members.size(), 4u) << group;
        if (!isGate) {
            EXPECT_EQ(pages, effectPages);
        }
        EXPECT_EQ(one(p, std::string(mod) + "brand"), "Hollowquill");
        EXPECT_EQ(one(p, std::string(mod) + "label"), isGate ? "Gravemaw Gate" : "Gravemaw");
        EXPECT_LE(one(p, std::string(mod) + "brand").size(), 11u);
        EXPECT_LE(one(p, std::string(mod) + "label").size(), 16u);
        EXPECT_EQ(one(p, LV2_CORE__minorVersion), std::to_string(GRAVEMAW_LV2_MINOR));
        EXPECT_EQ(one(p, LV2_CORE__microVersion), std::to_string(GRAVEMAW_LV2_MICRO));
        EXPECT_EQ(GRAVEMAW_LV2_MINOR % 2, 0) << "a release's minor version is even";
    }

    // Every preset in the one bank, which has a label.
    LilvNode* bankPred = node(LV2_PRESETS__bank);
    LilvNode* label = node("http://www.w3.org/2000/01/rdf-schema#label");
    std::map<std::string, int> banks;
    LilvNodes* presets = lilv_plugin_get_related(plugin, node(LV2_PRESETS__Preset));
    LILV_FOREACH (nodes, it, presets) {
        const LilvNode* preset = lilv_nodes_get(presets, it);
        lilv_world_load_resource(world, preset);
        LilvNodes* bank = lilv_world_find_nodes(world, preset, bankPred, nullptr);
        ASSERT_EQ(bank != nullptr ? lilv_nodes_size(bank) : 0u, 1u) << text(preset);
        LilvNode* bankLabel = lilv_world_get(world, lilv_nodes_get_first(bank), label, nullptr);
        ++banks[text(lilv_nodes_get_first(bank)) + " " + text(bankLabel)];
        lilv_node_free(bankLabel);
        lilv_nodes_free(bank);
    }
    lilv_nodes_free(presets);
    const std::map<std::string, int> one_bank = {
        {std::string(lv2port::kPluginUri) + ":bank Gravemaw factory presets", static_cast<int>(gravemaw::kNumFactoryPresets)}};
    EXPECT_EQ(banks, one_bank);
}

// lilv's instance, as hosts run it, against the VST 2.x library.
TEST_F(Lilv, RendersEqualTheVstLibrary) {
    ASSERT_NE(plugin, nullptr);
    const Stereo in = reference::voiceLikeInput(12000, 44100.0);
    for (const Plan& plan : reference::standardPlans()) {
        SCOPED_TRACE(plan.what);
        LilvInstance* fx = lilv_plugin_instantiate(plugin, plan.rate, nullptr);
        ASSERT_NE(fx, nullptr);
        // The defaults as a host reads them (one entry per port, NaN for audio).
        std::vector<float> controls(lv2port::kNumPorts);
        lilv_plugin_get_port_ranges_float(plugin, nullptr, nullptr, controls.data());
        for (uint32_t i = 0; i < lv2port::kNumControls; ++i) lilv_instance_connect_port(fx, i, &controls[i]);
        for (const reference::Setting& s : plan.settings) controls[static_cast<size_t>(s.param)] = s.plain;
        lilv_instance_activate(fx);
        Stereo out{std::vector<float>(in.l.size()), std::vector<float>(in.r.size())};
        int32_t b = 0;
        for (size_t pos = 0; pos < in.l.size(); pos += static_cast<size_t>(plan.block), ++b) {
            if (plan.changeBlock != 0 && b == plan.changeBlock)
                for (const reference::Setting& s : plan.change) controls[static_cast<size_t>(s.param)] = s.plain;
            const size_t n = std::min(in.l.size() - pos, static_cast<size_t>(plan.block));
            lilv_instance_connect_port(fx, lv2port::kInputLeft, const_cast<float*>(in.l.data() + pos));
            lilv_instance_connect_port(fx, lv2port::kInputRight, const_cast<float*>(in.r.data() + pos));
            lilv_instance_connect_port(fx, lv2port::kOutputLeft, out.l.data() + pos);
            lilv_instance_connect_port(fx, lv2port::kOutputRight, out.r.data() + pos);
            lilv_instance_run(fx, static_cast<uint32_t>(n));
        }
        lilv_instance_deactivate(fx);
        lilv_instance_free(fx);
        EXPECT_EQ(reference::firstDifference(out, reference::vstRender(plan, in)), -1);
    }
}

// ---------------------------------------------------------------- the gate

TEST_F(Lilv, GateIsItsOwnPluginInTheSameBinary) {
    ASSERT_NE(gate, nullptr) << "no " << lv2port::gate::kUri << " on LV2_PATH";
    EXPECT_TRUE(lilv_plugin_verify(gate));
    LilvNode* name = lilv_plugin_get_name(gate);
    EXPECT_EQ(text(name), "Gravemaw Gate");
    lilv_node_free(name);
    EXPECT_EQ(text(lilv_plugin_class_get_uri(lilv_plugin_get_class(gate))), LV2_CORE__GatePlugin);
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(text(lilv_plugin_get_library_uri(gate)), text(lilv_plugin_get_library_uri(plugin)));
    EXPECT_EQ(lilv_nodes_size(lilv_plugin_get_required_features(gate)), 0u);
    expectPortsAre(world, gate, gravemaw::GateEffect(), lv2port::gate::kAudioPorts);
}

constexpr double kGateRate = 48000.0;

size_t at(double seconds) { return static_cast<size_t>(std::lround(seconds * kGateRate)); }

// Room noise: uniform, so that its peaks are known (-55.2 dBFS at an RMS of
// -60 dBFS), from a fixed seed.
std::vector<float> roomNoise(size_t frames) {
    std::vector<float> n(frames);
    uint32_t state = 0x1234567u;
    const float peak = 1e-3f * std::sqrt(3.0f);
    for (float& v : n) {
        state = state * 1664525u + 1013904223u;
        v = peak * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
    }
    return n;
}

// A tone of the given amplitude curve over the room noise, starting at phase 0.
template <typename Amplitude>
std::vector<float> toneOverNoise(size_t frames, double hz, size_t from, Amplitude amplitude) {
    std::vector<float> x = roomNoise(frames);
    for (size_t i = from; i < frames; ++i) {
        const double t = static_cast<double>(i - from) / kGateRate;
        x[i] += static_cast<float>(amplitude(static_cast<double>(i) / kGateRate) * std::sin(6.283185307179586 * hz * t));
    }
    return x;
}

struct Gated {
    std::vector<float> inL, inR, outL, outR;
};

// lilv's instance of the gate as a host runs it: the defaults from the
// description, then the settings by port symbol; the right side gets the
// signal at half the level. `beforeBlock` may move the controls (by port
// index) before the block that starts at a frame.
Gated runGate(LilvWorld* world, const LilvPlugin* gate, const std::vector<float>& signal,
              const std::map<std::string, float>& settings, uint32_t block = 256,
              const std::function<void(size_t, std::vector<float>&)>& beforeBlock = nullptr) {
    Gated g{signal, signal, std::vector<float>(signal.size(), 9.0f), std::vector<float>(signal.size(), 9.0f)};
    for (float& v : g.inR) v *= 0.5f;
    std::vector<float> controls(lilv_plugin_get_num_ports(gate));
    lilv_plugin_get_port_ranges_float(gate, nullptr, nullptr, controls.data());
    for (const auto& [symbol, value] : settings) {
        LilvNode* sym = lilv_new_string(world, symbol.c_str());
        const LilvPort* port = lilv_plugin_get_port_by_symbol(gate, sym);
        lilv_node_free(sym);
        EXPECT_NE(port, nullptr) << symbol;
        if (port != nullptr) controls[lilv_port_get_index(gate, port)] = value;
    }
    LilvInstance* fx = lilv_plugin_instantiate(gate, kGateRate, nullptr);
    EXPECT_NE(fx, nullptr);
    if (fx == nullptr) return g;
    for (uint32_t i = 0; i < lv2port::gate::kNumControls; ++i) lilv_instance_connect_port(fx, i, &controls[i]);
    lilv_instance_activate(fx);
    for (size_t pos = 0; pos < signal.size(); pos += block) {
        const size_t n = std::min(signal.size() - pos, static_cast<size_t>(block));
        if (beforeBlock) beforeBlock(pos, controls);
        lilv_instance_connect_port(fx, lv2port::gate::kInputLeft, g.inL.data() + pos);
        lilv_instance_connect_port(fx, lv2port::gate::kInputRight, g.inR.data() + pos);
        lilv_instance_connect_port(fx, lv2port::gate::kOutputLeft, g.outL.data() + pos);
        lilv_instance_connect_port(fx, lv2port::gate::kOutputRight, g.outR.data() + pos);
        lilv_instance_run(fx, static_cast<uint32_t>(n));
    }
    lilv_instance_deactivate(fx);
    lilv_instance_free(fx);
    return g;
}

bool unchanged(const Gated& g, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
        if (g.outL[i] != g.inL[i] || g.outR[i] != g.inR[i]) return false;
    return true;
}

bool silent(const Gated& g, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
        if (g.outL[i] != 0.0f || g.outR[i] != 0.0f) return false;
    return true;
}

// The output's level against the input's over a stretch, in dB.
double relativeDb(const Gated& g, size_t from, size_t to) {
    double in = 0.0, out = 0.0;
    for (size_t i = from; i < to; ++i) {
        in += static_cast<double>(g.inL[i]) * g.inL[i];
        out += static_cast<double>(g.outL[i]) * g.outL[i];
    }
    return 10.0 * std::log10(out / in);
}

// One gain for both sides, and no step in the output beyond the input's own
// step and what the attack ramp (the gain's steepest move) makes of the
// sample: where a gate switches, it clicks by the whole sample.
void expectLinkedAndSmooth(const Gated& g) {
    const float steepest = static_cast<float>(1.0 / (gravemaw::kAttackMs * kGateRate / 1000.0));
    size_t steps = 0, unlinked = 0;
    for (size_t i = 1; i < g.inL.size(); ++i) {
        const float bound = std::fabs(g.inL[i] - g.inL[i - 1]) + std::fabs(g.inL[i - 1]) * steepest * 1.001f + 1e-7f;
        if (std::fabs(g.outL[i] - g.outL[i - 1]) > bound) ++steps;
        if (g.outR[i] != 0.5f * g.outL[i]) ++unlinked;
    }
    EXPECT_EQ(steps, 0u) << "samples stepping beyond the attack ramp";
    EXPECT_EQ(unlinked, 0u) << "samples where the right side took another gain";
}

// Bursts of a tone at -23 dBFS RMS (-20 dBFS peak) over room noise at
// -60 dBFS RMS through a gate at -40 dBFS with 6 dB of hysteresis, 50 ms hold
// and 100 ms release. The noise alone never opens it. A burst opens it
// within half a millisecond and passes sample for sample once the 1 ms
// attack ramp is done, its first 2 ms losing 2.6 dB. After it the noise
// passes for the hold (and the level's fall to the closing level, under
// 30 ms), fades over the release, 11.4 dB down on average over its 100 ms
// (the curve's own figure), and is gone at its end.
TEST_F(Lilv, GateLevelsOnToneBursts) {
    ASSERT_NE(gate, nullptr);
    const double bursts[][2] = {{0.5, 0.8}, {1.5, 1.8}, {2.2, 2.25}};
    std::vector<float> x = roomNoise(at(2.6));
    for (const auto& b : bursts)
        for (size_t i = at(b[0]); i < at(b[1]); ++i)
            x[i] += static_cast<float>(0.1 * std::sin(6.283185307179586 * 440.0 * static_cast<double>(i - at(b[0])) / kGateRate));
    const Gated g = runGate(world, gate, x, {{"enabled", 1}, {"threshold", -40}, {"hysteresis", 6}, {"hold", 50}, {"release", 100}});

    EXPECT_TRUE(silent(g, 0, at(0.5))) << "closed from the start: the noise alone never opens it";
    for (size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(bursts[k][0]);
        const size_t start = at(bursts[k][0]), end = at(bursts[k][1]);
        const size_t next = k + 1 < 3 ? at(bursts[k + 1][0]) : x.size();
        EXPECT_TRUE(silent(g, start - at(0.1), start)) << "closed before the burst";
        EXPECT_FALSE(unchanged(g, start, start + at(0.0005))) << "opening";
        EXPECT_TRUE(unchanged(g, start + at(0.0015), end)) << "the burst after the attack ramp";
        EXPECT_NEAR(relativeDb(g, start, start + at(0.002)), -2.6, 0.5) << "the onset's first 2 ms";
        size_t release = end;
        while (release < next && g.outL[release] == g.inL[release]) ++release;
        EXPECT_GE(release, end + at(0.05)) << "the hold";
        EXPECT_LE(release, end + at(0.08)) << "the hold and the level's fall";
        EXPECT_NEAR(relativeDb(g, release, release + at(0.1)), -11.4, 0.7) << "the release";
        EXPECT_TRUE(silent(g, release + at(0.1) + 2, next)) << "closed at the release's end";
    }
    expectLinkedAndSmooth(g);
}

// A tone that decays by 20 dB a second from -23 dBFS RMS, over the room
// noise, through a gate at -30 dBFS: without hysteresis it lets go as the
// tone passes -30 dBFS (at 0.45 s), with 10 dB it holds on until -40 dBFS
// (at 0.95 s); then the 50 ms hold and the 100 ms release. At 0.75 s, the
// tone at -36 dBFS, one is open and the other closed.
TEST_F(Lilv, GateHysteresisHoldsOnADecayingTone) {
    ASSERT_NE(gate, nullptr);
    const std::vector<float> x =
        toneOverNoise(at(1.6), 220.0, at(0.1), [](double t) { return 0.1 * std::pow(10.0, -(t - 0.1)); });
    struct Case {
        float hysteresis;
        double openUntil, closedFrom;
    };
    for (const Case& c : {Case{10.0f, 1.0, 1.15}, Case{0.0f, 0.5, 0.65}}) {
        SCOPED_TRACE(c.hysteresis);
        const Gated g = runGate(world, gate, x, {{"enabled", 1}, {"threshold", -30}, {"hysteresis", c.hysteresis},
                                                 {"hold", 50}, {"release", 100}});
        EXPECT_TRUE(unchanged(g, at(0.103), at(c.openUntil)));
        EXPECT_FALSE(unchanged(g, at(c.openUntil), at(c.closedFrom)));
        EXPECT_TRUE(silent(g, at(c.closedFrom), x.size()));
        EXPECT_EQ(unchanged(g, at(0.75), at(0.75) + 1), c.hysteresis > 0.0f);
        expectLinkedAndSmooth(g);
    }
}

// A voice hanging about the threshold: a tone whose RMS level swings 3 dB
// either side of it four times a second. With no hold and no hysteresis the
// gate lets go and opens again in every swing, several times as the level
// crosses; 6 dB of hysteresis keeps it open throughout.
TEST_F(Lilv, GateDoesNotChatterAroundTheThreshold) {
    ASSERT_NE(gate, nullptr);
    const std::vector<float> x = toneOverNoise(at(2.3), 220.0, at(0.05), [](double t) {
        const double rmsDb = t < 0.3 ? -20.0 : -40.0 + 3.0 * std::cos(6.283185307179586 * 4.0 * (t - 0.3));
        return std::sqrt(2.0) * std::pow(10.0, rmsDb / 20.0);
    });
    struct Case {
        float hysteresis;
        size_t fewestDips, mostDips;
    };
    for (const Case& c : {Case{6.0f, 0, 0}, Case{0.0f, 7, 1000}}) {
        SCOPED_TRACE(c.hysteresis);
        const Gated g = runGate(world, gate, x, {{"enabled", 1}, {"threshold", -40}, {"hysteresis", c.hysteresis},
                                                 {"hold", 0}, {"release", 100}});
        size_t dips = 0;
        bool open = true;
        for (size_t i = at(0.053); i < x.size(); ++i) {
            const bool same = g.outL[i] == g.inL[i];
            if (open && !same) ++dips;
            open = same;
        }
        std::printf("[ gate    ] hysteresis %.0f dB: %zu dips\n", static_cast<double>(c.hysteresis), dips);
        EXPECT_GE(dips, c.fewestDips);
        EXPECT_LE(dips, c.mostDips);
        expectLinkedAndSmooth(g);
    }
}

// Switched on and off while a voice-like tone comes and goes (as the
// microphone's key does it): never a step, whether it was open or closed.
TEST_F(Lilv, GateSwitchedOnAndOffNeverSteps) {
    ASSERT_NE(gate, nullptr);
    const std::vector<float> x = toneOverNoise(at(3.0), 180.0, 0, [](double t) {
        return std::fmod(t, 0.7) < 0.35 ? 0.2 : 0.0;
    });
    size_t switches = 0;
    const Gated g = runGate(world, gate, x, {{"threshold", -40}, {"hold", 20}, {"release", 50}}, 480,
                            [&](size_t pos, std::vector<float>& controls) {
                                if (pos % at(0.13) >= 480) return;
                                controls[gravemaw::kGateEnabled] = controls[gravemaw::kGateEnabled] >= 0.5f ? 0.0f : 1.0f;
                                ++switches;
                            });
    EXPECT_GE(switches, 20u);
    EXPECT_FALSE(unchanged(g, 0, x.size())) << "the gate worked in between";
    expectLinkedAndSmooth(g);
}

// Off, as it is by default, the gate hands the input on sample for sample.
TEST_F(Lilv, GateOffByDefaultPassesTheInput) {
    ASSERT_NE(gate, nullptr);
    const std::vector<float> x = toneOverNoise(at(0.5), 220.0, at(0.2), [](double) { return 0.001; });
    const Gated g = runGate(world, gate, x, {}, 97);
    EXPECT_TRUE(unchanged(g, 0, x.size()));
}

}  // namespace
