// The LV2 bundle as hosts see it, through lilv: found on LV2_PATH, described
// as the effect's own parameter table describes it, its presets the chosen
// settings, and its samples through lilv's instance those of the VST 2.x
// library of this build.
#include <gtest/gtest.h>
#include <lilv/lilv.h>
#include <lv2/core/lv2.h>
#include <lv2/presets/presets.h>
#include <lv2/units/units.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "effect/factory_presets.h"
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
        LilvNode* uri = lilv_new_uri(world, lv2port::kPluginUri);
        plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
        lilv_node_free(uri);
    }
    static void TearDownTestSuite() { lilv_world_free(world); }

    LilvNode* node(const char* uri) {
        nodes.emplace_back(lilv_new_uri(world, uri), lilv_node_free);
        return nodes.back().get();
    }
    static std::string text(const LilvNode* n) { return n != nullptr ? lilv_node_as_string(n) : "(none)"; }

    static LilvWorld* world;
    static const LilvPlugin* plugin;
    std::vector<std::unique_ptr<LilvNode, void (*)(LilvNode*)>> nodes;
    const std::unique_ptr<gravemaw::Gravemaw> table = std::make_unique<gravemaw::Gravemaw>();
};
LilvWorld* Lilv::world = nullptr;
const LilvPlugin* Lilv::plugin = nullptr;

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
// kind and unit as the table has them.
TEST_F(Lilv, ControlPortsAreTheParameters) {
    ASSERT_NE(plugin, nullptr);
    ASSERT_EQ(lilv_plugin_get_num_ports(plugin), lv2port::kNumPorts);
    LilvNode* control = node(LV2_CORE__ControlPort);
    LilvNode* input = node(LV2_CORE__InputPort);
    LilvNode* integer = node(LV2_CORE__integer);
    LilvNode* enumeration = node(LV2_CORE__enumeration);
    LilvNode* toggled = node(LV2_CORE__toggled);
    LilvNode* unit = node(LV2_UNITS__unit);
    for (uint32_t i = 0; i < lv2port::kNumControls; ++i) {
        const ovra::ParamInfo& p = table->params()[i];
        SCOPED_TRACE(p.name);
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
        ASSERT_NE(port, nullptr);
        EXPECT_TRUE(lilv_port_is_a(plugin, port, control));
        EXPECT_TRUE(lilv_port_is_a(plugin, port, input));
        EXPECT_EQ(text(lilv_port_get_symbol(plugin, port)), p.id);
        LilvNode* name = lilv_port_get_name(plugin, port);
        EXPECT_EQ(text(name), p.name);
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
        EXPECT_EQ(lilv_port_has_property(plugin, port, integer), choice || p.kind == ovra::ParamKind::Integer);
        EXPECT_EQ(lilv_port_has_property(plugin, port, enumeration), choice);
        EXPECT_EQ(lilv_port_has_property(plugin, port, toggled), p.kind == ovra::ParamKind::Toggle);
        LilvNodes* units = lilv_port_get_value(plugin, port, unit);
        EXPECT_EQ(units != nullptr ? text(lilv_nodes_get_first(units)) : "", p.unit == "%" ? LV2_UNITS__pc : "");
        lilv_nodes_free(units);

        std::map<float, std::string> points;
        LilvScalePoints* scale = lilv_port_get_scale_points(plugin, port);
        LILV_FOREACH (scale_points, it, scale) {
            const LilvScalePoint* sp = lilv_scale_points_get(scale, it);
            points[lilv_node_as_float(lilv_scale_point_get_value(sp))] = text(lilv_scale_point_get_label(sp));
        }
        lilv_scale_points_free(scale);
        std::map<float, std::string> expected;
        if (choice)
            for (size_t k = 0; k < p.choices.size(); ++k) expected[static_cast<float>(k)] = p.choices[k];
        EXPECT_EQ(points, expected);
    }
    LilvNode* audio = node(LV2_CORE__AudioPort);
    for (const lv2port::AudioPort& a : lv2port::kAudioPorts) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, a.index);
        ASSERT_NE(port, nullptr);
        EXPECT_TRUE(lilv_port_is_a(plugin, port, audio));
        EXPECT_EQ(lilv_port_is_a(plugin, port, input), a.input);
        EXPECT_EQ(text(lilv_port_get_symbol(plugin, port)), a.symbol);
    }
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

}  // namespace
