// The CLAP plug-ins through the project's own CLAP host, on every target:
// the factory as hosts read it, the same samples as the VST 2.x library of
// this build (so the golden renders hold through this way in), parameter
// events at their own frame, the parameter table and its texts, the state
// crossing between the two formats, and what hosts get wrong (calls out of
// order, states that are not ours, null buffers, blocks past the announced
// length, extension ids we do not know).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dsp/voice_character.h"
#include "effect/factory_presets.h"
#include "effect/gate_effect.h"
#include "effect/gravemaw.h"
#include "effect/ring_out.h"
#include "lv2/ports.h"
#include "tests/support/reference_render.h"
#include "testhost/clap_host.h"
#include "testhost/lv2_host.h"

namespace {

using reference::Plan;
using reference::Setting;
using reference::Stereo;
using testhost::ClapInstance;
using testhost::EventList;
using testhost::kClapEffectId;
using testhost::kClapGateId;

constexpr size_t kFrames = 12000;

const testhost::ClapLibrary& lib() { return testhost::clapUnderTest(); }

void addSettings(EventList& events, const std::vector<Setting>& settings, uint32_t at = 0) {
    for (const Setting& s : settings) events.add(testhost::paramEvent(at, static_cast<clap::Id>(s.param), s.plain));
}

// The whole input through an activated instance in blocks of `block`
// frames, the same events and transport with each; every block must be
// taken. Without inR the input is mono (one channel).
Stereo processAll(ClapInstance& fx, const Stereo& in, uint32_t block, bool mono = false,
                  const EventList* events = nullptr, const clap::EventTransport* transport = nullptr) {
    Stereo work = in, out{std::vector<float>(in.l.size()), std::vector<float>(in.l.size())};
    for (size_t pos = 0; pos < in.l.size(); pos += block) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(in.l.size() - pos, block));
        EXPECT_EQ(fx.process(work.l.data() + pos, mono ? nullptr : work.r.data() + pos, out.l.data() + pos,
                             out.r.data() + pos, n, events, transport),
                  clap::kProcessContinue);
    }
    return out;
}

// The plan through CLAP: its settings by flush before activation, its change
// as events at the first frame of the change's block. In place: each output
// on its input's buffer.
Stereo clapRender(const Plan& plan, const Stereo& in, bool inPlace = false) {
    ClapInstance fx(lib(), kClapEffectId);
    EXPECT_TRUE(fx.ok());
    if (!fx.ok()) return {};
    EventList initial;
    addSettings(initial, plan.settings);
    fx.params()->flush(fx.plugin(), initial.list(), nullptr);
    EXPECT_TRUE(fx.activate(plan.rate, 1, static_cast<uint32_t>(plan.block)));
    EXPECT_TRUE(fx.startProcessing());
    Stereo work = in;
    Stereo out{std::vector<float>(in.l.size(), 9.0f), std::vector<float>(in.r.size(), 9.0f)};
    Stereo& dst = inPlace ? work : out;
    EventList change;
    addSettings(change, plan.change);
    int32_t b = 0;
    for (size_t pos = 0; pos < in.l.size(); pos += static_cast<size_t>(plan.block), ++b) {
        const size_t n = std::min(in.l.size() - pos, static_cast<size_t>(plan.block));
        const bool changing = plan.changeBlock != 0 && b == plan.changeBlock;
        EXPECT_EQ(fx.process(work.l.data() + pos, work.r.data() + pos, dst.l.data() + pos, dst.r.data() + pos,
                             static_cast<uint32_t>(n), changing ? &change : nullptr),
                  clap::kProcessContinue);
    }
    fx.stopProcessing();
    return dst;
}

const clap::PluginDescriptor* descriptorOf(const char* id) {
    const clap::PluginFactory* f = lib().factory();
    for (uint32_t i = 0; i < f->getPluginCount(f); ++i) {
        const clap::PluginDescriptor* d = f->getPluginDescriptor(f, i);
        if (d != nullptr && std::strcmp(d->id, id) == 0) return d;
    }
    return nullptr;
}

std::vector<std::string> featuresOf(const clap::PluginDescriptor* d) {
    std::vector<std::string> out;
    for (const char* const* f = d->features; f != nullptr && *f != nullptr; ++f) out.emplace_back(*f);
    return out;
}

// ---------------------------------------------------------------- the factory

TEST(ClapFactory, OffersTheEffectAndTheGate) {
    ASSERT_TRUE(lib().ok()) << lib().error();
    EXPECT_EQ(lib().entry()->clapVersion.major, 1u);
    EXPECT_EQ(lib().entry()->getFactory("clap.plugin-invalidation-factory/1"), nullptr) << "no other factory";
    EXPECT_EQ(lib().entry()->getFactory(nullptr), nullptr);
    const clap::PluginFactory* f = lib().factory();
    ASSERT_EQ(f->getPluginCount(f), 2u);
    EXPECT_EQ(f->getPluginDescriptor(f, 2), nullptr);

    const auto effect = std::make_unique<gravemaw::Gravemaw>();
    const auto gate = std::make_unique<gravemaw::GateEffect>();
    struct Expected {
        const char* id;
        const ovra::Plugin* fx;
        const char* feature;
    };
    for (const Expected& e : {Expected{kClapEffectId, effect.get(), "pitch-shifter"},
                              Expected{kClapGateId, gate.get(), "gate"}}) {
        SCOPED_TRACE(e.id);
        const clap::PluginDescriptor* d = descriptorOf(e.id);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->clapVersion.major, 1u);
        EXPECT_STREQ(d->name, e.fx->descriptor().name);
        EXPECT_STREQ(d->vendor, e.fx->descriptor().vendor);
        EXPECT_STRNE(d->version, "");
        const std::vector<std::string> features = featuresOf(d);
        ASSERT_FALSE(features.empty());
        EXPECT_EQ(features[0], "audio-effect") << "the main category first";
        EXPECT_NE(std::find(features.begin(), features.end(), e.feature), features.end());
        EXPECT_NE(std::find(features.begin(), features.end(), "stereo"), features.end());
    }
}

TEST(ClapFactory, RefusesUnknownIdsAndOtherMajorVersions) {
    ASSERT_TRUE(lib().ok());
    const clap::PluginFactory* f = lib().factory();
    testhost::ClapHost host;
    EXPECT_EQ(f->createPlugin(f, &host.record, "example.hollowquill.none"), nullptr);
    EXPECT_EQ(f->createPlugin(f, &host.record, nullptr), nullptr);
    EXPECT_EQ(f->createPlugin(f, nullptr, kClapEffectId), nullptr);
    host.record.clapVersion = {0, 9, 0};
    EXPECT_EQ(f->createPlugin(f, &host.record, kClapEffectId), nullptr) << "a host before 1.0";
    ClapInstance later(lib(), kClapGateId, [] {
        static testhost::ClapHost h;
        h.version = {1, 9, 3};
        return &h;
    }());
    EXPECT_TRUE(later.ok()) << "any 1.x host";
}

// ---------------------------------------------------------------- samples

// Separate buffers and in place, each plan against the VST 2.x render: the
// golden renders of the VST 2.x library hold here too.
TEST(ClapPlugin, SamplesEqualTheVstLibrary) {
    ASSERT_TRUE(lib().ok()) << lib().error();
    ASSERT_TRUE(testhost::pluginUnderTest().ok()) << testhost::pluginUnderTest().error();
    const Stereo in = reference::voiceLikeInput(kFrames, 44100.0);
    for (const Plan& plan : reference::standardPlans()) {
        SCOPED_TRACE(plan.what);
        const Stereo vst = reference::vstRender(plan, in);
        EXPECT_EQ(reference::firstDifference(clapRender(plan, in), vst), -1);
        EXPECT_EQ(reference::firstDifference(clapRender(plan, in, true), vst), -1) << "in place";
    }
}

// A change at frame t of a block is heard from frame t: the same samples as
// the VST 2.x library whose host cut its blocks there and set the values
// between them.
TEST(ClapPlugin, ParameterEventsTakeEffectAtTheirFrame) {
    const Stereo in = reference::voiceLikeInput(kFrames, 48000.0);
    const std::vector<Setting> change = {{1, 6.0f}, {6, 70.0f}};
    const uint32_t block = 256, at = 100;

    ClapInstance fx(lib(), kClapEffectId);
    ASSERT_TRUE(fx.ok());
    ASSERT_TRUE(fx.activate(48000.0, 1, block));
    Stereo work = in, clapOut{std::vector<float>(kFrames), std::vector<float>(kFrames)};
    EventList events;
    addSettings(events, change, at);
    // And one beyond the block's end: taken at the end, heard from the next block.
    events.add(testhost::paramEvent(block + 5, 3, 40.0));

    testhost::HostScript host;
    host.record = false;
    testhost::Instance vst(testhost::pluginUnderTest(), &host);
    vst.setSampleRate(48000.0f);
    vst.setBlockSize(static_cast<int32_t>(block));
    vst.switchOn();
    Stereo vstOut{std::vector<float>(kFrames), std::vector<float>(kFrames)};

    for (size_t pos = 0, b = 0; pos < kFrames; pos += block, ++b) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(kFrames - pos, block));
        const bool changing = b == 3;
        ASSERT_EQ(fx.process(work.l.data() + pos, work.r.data() + pos, clapOut.l.data() + pos,
                             clapOut.r.data() + pos, n, changing ? &events : nullptr),
                  clap::kProcessContinue);
        const auto vstBlock = [&](size_t from, size_t count) {
            float* ins[2] = {work.l.data() + from, work.r.data() + from};
            float* outs[2] = {vstOut.l.data() + from, vstOut.r.data() + from};
            vst.processReplacing(ins, outs, static_cast<int32_t>(count));
        };
        if (changing) {
            vstBlock(pos, at);
            reference::applyVst(vst, change);
            vstBlock(pos + at, n - at);
            reference::applyVst(vst, {{3, 40.0f}});
        } else {
            vstBlock(pos, n);
        }
    }
    EXPECT_EQ(reference::firstDifference(clapOut, vstOut), -1);
    EXPECT_EQ(fx.value(6), 70.0);
    EXPECT_EQ(fx.value(3), 40.0);
}

// The second configuration takes one input channel, which feeds both sides,
// as the VST 2.x library fed the same signal on both.
TEST(ClapPlugin, MonoInputFeedsBothSides) {
    ClapInstance fx(lib(), kClapEffectId);
    ASSERT_TRUE(fx.ok());
    const auto* configs = fx.extension<clap::PluginAudioPortsConfig>(clap::kExtAudioPortsConfig);
    const auto* ports = fx.extension<clap::PluginAudioPorts>(clap::kExtAudioPorts);
    ASSERT_NE(configs, nullptr);
    ASSERT_NE(ports, nullptr);
    ASSERT_EQ(configs->count(fx.plugin()), 2u);
    clap::AudioPortsConfig c{};
    ASSERT_TRUE(configs->get(fx.plugin(), 1, &c));
    EXPECT_EQ(c.mainInputChannelCount, 1u);
    EXPECT_STREQ(c.mainInputPortType, clap::kPortMono);
    EXPECT_EQ(c.mainOutputChannelCount, 2u);
    EXPECT_FALSE(configs->get(fx.plugin(), 2, &c));

    clap::AudioPortInfo info{};
    ASSERT_TRUE(ports->get(fx.plugin(), 0, true, &info));
    EXPECT_EQ(info.channelCount, 2u);
    EXPECT_EQ(info.inPlacePair, 0u) << "the stereo pair may share buffers";
    ASSERT_TRUE(configs->select(fx.plugin(), 1));
    ASSERT_TRUE(ports->get(fx.plugin(), 0, true, &info));
    EXPECT_EQ(info.channelCount, 1u);
    EXPECT_STREQ(info.portType, clap::kPortMono);
    EXPECT_EQ(info.inPlacePair, clap::kInvalidId);
    ASSERT_TRUE(ports->get(fx.plugin(), 0, false, &info));
    EXPECT_EQ(info.channelCount, 2u);
    EXPECT_FALSE(ports->get(fx.plugin(), 1, false, &info));

    const Plan plan{"Ferryman", 44100.0, 256, {{1, 2.0f}, {2, 70.0f}}, 0, {}};
    fx.setValue(1, 2.0);
    fx.setValue(2, 70.0);
    ASSERT_TRUE(fx.activate(plan.rate, 1, 256));
    EXPECT_FALSE(configs->select(fx.plugin(), 0)) << "not while active";
    Stereo in = reference::voiceLikeInput(kFrames, plan.rate);
    in.r = in.l;
    EXPECT_EQ(reference::firstDifference(processAll(fx, in, 256, true), reference::vstRender(plan, in)), -1);
}

// The gate: the same samples as the LV2 gate of this build.
TEST(ClapPlugin, GateEqualsTheLv2Gate) {
    ASSERT_TRUE(testhost::lv2UnderTest().ok()) << testhost::lv2UnderTest().error();
    const Stereo in = reference::voiceLikeInput(kFrames, 48000.0);
    float controls[lv2port::gate::kNumControls] = {1.0f, -30.0f, 6.0f, 40.0f, 120.0f};
    testhost::Lv2Instance lv2(testhost::lv2UnderTest(), lv2port::gate::kUri, 48000.0);
    ASSERT_TRUE(lv2.ok());
    for (uint32_t i = 0; i < lv2port::gate::kNumControls; ++i) lv2.connect(i, &controls[i]);
    lv2.activate();
    ClapInstance fx(lib(), kClapGateId);
    ASSERT_TRUE(fx.ok());
    for (uint32_t i = 0; i < lv2port::gate::kNumControls; ++i) fx.setValue(i, controls[i]);
    ASSERT_TRUE(fx.activate(48000.0, 1, 128));
    Stereo work = in;
    Stereo a{std::vector<float>(kFrames), std::vector<float>(kFrames)}, b = a;
    for (size_t pos = 0; pos < kFrames; pos += 128) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(kFrames - pos, 128));
        lv2.connect(lv2port::gate::kInputLeft, work.l.data() + pos);
        lv2.connect(lv2port::gate::kInputRight, work.r.data() + pos);
        lv2.connect(lv2port::gate::kOutputLeft, a.l.data() + pos);
        lv2.connect(lv2port::gate::kOutputRight, a.r.data() + pos);
        lv2.run(n);
        ASSERT_EQ(fx.process(work.l.data() + pos, work.r.data() + pos, b.l.data() + pos, b.r.data() + pos, n),
                  clap::kProcessContinue);
    }
    EXPECT_EQ(reference::firstDifference(a, b), -1);
    EXPECT_NE(reference::firstDifference(b, in), -1) << "the gate acted";
}

// ---------------------------------------------------------------- parameters

TEST(ClapParams, TheTableAsHostsSeeIt) {
    ClapInstance fx(lib(), kClapEffectId);
    ASSERT_TRUE(fx.ok());
    const clap::PluginParams* params = fx.params();
    ASSERT_NE(params, nullptr);
    ASSERT_EQ(params->count(fx.plugin()), 9u);
    const uint32_t automatable = clap::kParamIsAutomatable;
    const uint32_t stepped = automatable | clap::kParamIsStepped;
    struct Row {
        const char* name;
        double min, max, def;
        uint32_t flags;
    };
    const Row rows[] = {
        {"Output", 0, 100, 100, automatable},
        {"Voice", 0, 11, 0, stepped | clap::kParamIsEnum},
        {"Possession", 0, 100, 85, automatable},
        {"Mix", 0, 100, 95, automatable},
        {"Throat", 0, 100, 60, automatable},
        {"Horde", 0, 100, 46, automatable},
        {"Crypt", 0, 100, 33, automatable},
        {"Rasp", 0, 1, 1, stepped},
        {"Bypass", 0, 1, 0, stepped | clap::kParamIsBypass},
    };
    for (uint32_t i = 0; i < 9; ++i) {
        SCOPED_TRACE(rows[i].name);
        clap::ParamInfo info;
        std::memset(&info, 0x5a, sizeof info);
        ASSERT_TRUE(params->getInfo(fx.plugin(), i, &info));
        EXPECT_EQ(info.id, i);
        EXPECT_STREQ(info.name, rows[i].name);
        EXPECT_STREQ(info.module, "");
        EXPECT_EQ(info.minValue, rows[i].min);
        EXPECT_EQ(info.maxValue, rows[i].max);
        EXPECT_EQ(info.defaultValue, rows[i].def);
        EXPECT_EQ(info.flags, rows[i].flags);
        EXPECT_NEAR(fx.value(i), rows[i].def, 1e-4) << "the value starts at the default";
    }
    clap::ParamInfo info{};
    EXPECT_FALSE(params->getInfo(fx.plugin(), 9, &info));
    double v = -7.0;
    EXPECT_FALSE(params->getValue(fx.plugin(), 9, &v));
    EXPECT_EQ(v, -7.0);
}

// Every voice by its name, both ways; numbers with and without their unit;
// what names no value is refused.
TEST(ClapParams, TextsFollowTheFrameworksRule) {
    ClapInstance fx(lib(), kClapEffectId);
    ASSERT_TRUE(fx.ok());
    const clap::PluginParams* p = fx.params();
    char text[64];
    double v = 0.0;
    for (int32_t k = 0; k < gravemaw::kNumVoices; ++k) {
        ASSERT_TRUE(p->valueToText(fx.plugin(), 1, k, text, sizeof text));
        EXPECT_STREQ(text, gravemaw::kVoiceCharacters[k].name);
        ASSERT_TRUE(p->textToValue(fx.plugin(), 1, gravemaw::kVoiceCharacters[k].name, &v));
        EXPECT_EQ(v, k);
    }
    struct Case {
        clap::Id id;
        double value;
        const char* text;
    };
    for (const Case& c : {Case{0, 85.0, "85 %"}, Case{6, 33.4, "33 %"}, Case{7, 1.0, "On"}, Case{8, 0.0, "Off"}}) {
        ASSERT_TRUE(p->valueToText(fx.plugin(), c.id, c.value, text, sizeof text));
        EXPECT_STREQ(text, c.text);
    }
    struct Typed {
        clap::Id id;
        const char* text;
        bool taken;
        double value;
    };
    const Typed typed[] = {
        {0, "85 %", true, 85.0},   {0, " 42.5", true, 42.5}, {0, "250", true, 100.0}, {2, "-3", true, 0.0},
        {7, "1", true, 1.0},       {8, "0.7", true, 1.0},    {1, "3", false, 0.0},    {1, "the abyss", false, 0.0},
        {0, "loud", false, 0.0},   {0, "", false, 0.0},      {9, "1", false, 0.0},
    };
    for (const Typed& t : typed) {
        SCOPED_TRACE(t.text);
        v = -1.0;
        EXPECT_EQ(p->textToValue(fx.plugin(), t.id, t.text, &v), t.taken);
        if (t.taken) {
            EXPECT_EQ(v, t.value);
        }
    }
    // Text cut to the host's buffer, NUL included.
    char small[4] = {'x', 'x', 'x', 'x'};
    ASSERT_TRUE(p->valueToText(fx.plugin(), 1, 3, small, sizeof small));
    EXPECT_STREQ(small, "The");
    EXPECT_FALSE(p->valueToText(fx.plugin(), 1, 3, small, 0));
    EXPECT_FALSE(p->valueToText(fx.plugin(), 9, 3, text, sizeof text));
    EXPECT_FALSE(p->valueToText(fx.plugin(), 0, NAN, text, sizeof text));
}

// ---------------------------------------------------------------- state

std::vector<uint8_t> vstChunkOf(const std::vector<Setting>& settings) {
    testhost::HostScript host;
    host.record = false;
    testhost::Instance vst(testhost::pluginUnderTest(), &host);
    reference::applyVst(vst, settings);
    return vst.getChunk();
}

// A VST 2.x chunk loads through CLAP and comes back byte for byte; a CLAP
// state loads into the VST 2.x library and comes back the same; either
// instance then renders what the settings render.
TEST(ClapState, CrossesBetweenTheFormats) {
    const std::vector<Setting> settings = {{1, 9.0f}, {2, 12.5f}, {6, 91.0f}, {7, 0.0f}, {0, 77.0f}};
    const std::vector<uint8_t> chunk = vstChunkOf(settings);
    ASSERT_FALSE(chunk.empty());

    ClapInstance fx(lib(), kClapEffectId);
    ASSERT_TRUE(fx.ok());
    ASSERT_TRUE(fx.loadState(chunk, 5));
    EXPECT_EQ(fx.host().rescans, 1) << "the host is told the values changed";
    EXPECT_EQ(fx.host().lastRescanFlags, clap::kParamRescanValues);
    EXPECT_EQ(fx.value(1), 9.0);
    EXPECT_EQ(fx.saveState(), chunk);

    fx.setValue(5, 3.0);
    fx.setValue(1, 11.0);
    const std::vector<uint8_t> clapState = fx.saveState();
    testhost::HostScript host;
    host.record = false;
    testhost::Instance vst(testhost::pluginUnderTest(), &host);
    ASSERT_TRUE(vst.setChunk(clapState));
    EXPECT_EQ(vst.getChunk(), clapState);

    const Stereo in = reference::voiceLikeInput(kFrames, 44100.0);
    std::vector<Setting> all = settings;
    all.push_back({5, 3.0f});
    all.push_back({1, 11.0f});
    const Plan plan{"loaded", 44100.0, 512, all, 0, {}};
    const Stereo expected = reference::vstRender(plan, in);
    ASSERT_TRUE(fx.activate(44100.0, 1, 512));
    EXPECT_EQ(reference::firstDifference(processAll(fx, in, 512), expected), -1);
}

// What is not a whole state of this plug-in is refused and changes nothing:
// the other plug-in's, another format's bytes, one cut short, one past the
// bound, a stream that fails, an empty one.
TEST(ClapState, RefusesWhatIsNotItsOwn) {
    const std::vector<uint8_t> chunk = vstChunkOf({{1, 4.0f}});
    ClapInstance gate(lib(), kClapGateId);
    ASSERT_TRUE(gate.ok());
    const std::vector<uint8_t> gateState = gate.saveState();
    ASSERT_FALSE(gateState.empty());

    std::vector<uint8_t> oversized = chunk;
    oversized.resize((1u << 20) + 1, 0);
    std::vector<uint8_t> foreign(200, 0x41);
    std::memcpy(foreign.data(), "CcnK", 4);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        size_t failAt;
    };
    const Case cases[] = {
        {"the gate's", gateState, SIZE_MAX},
        {"another format's", foreign, SIZE_MAX},
        {"cut inside a record", std::vector<uint8_t>(chunk.begin(), chunk.begin() + chunk.size() / 2), SIZE_MAX},
        {"only the header", std::vector<uint8_t>(chunk.begin(), chunk.begin() + 12), SIZE_MAX},
        {"past the bound", oversized, SIZE_MAX},
        {"a failing stream", chunk, 20},
        {"a stream failing at the end", chunk, chunk.size()},
        {"empty", {}, SIZE_MAX},
    };
    ClapInstance fx(lib(), kClapEffectId);
    ASSERT_TRUE(fx.ok());
    fx.setValue(1, 7.0);
    const std::vector<uint8_t> before = fx.saveState();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(fx.loadState(c.bytes, 4096, c.failAt));
        EXPECT_EQ(fx.saveState(), before);
    }
    EXPECT_EQ(fx.host().rescans, 0);
    EXPECT_FALSE(gate.loadState(chunk)) << "the effect's state into the gate";
    EXPECT_TRUE(gate.loadState(gateState));
}

// ---------------------------------------------------------------- presets

// The five factory presets, inside the plug-in, by their names, with their
// file-name form as the key, for the effect; by the final factory id and by
// the last draft's.
TEST(ClapPresets, DiscoveryListsTheFactoryPresets) {
    for (const char* id : {clap::kPresetDiscoveryFactoryId, clap::kPresetDiscoveryFactoryIdCompat}) {
        SCOPED_TRACE(id);
        const testhost::PresetDiscovery d = testhost::discoverPresets(lib(), id);
        ASSERT_TRUE(d.hasFactory);
        ASSERT_EQ(d.providers.size(), 1u);
        EXPECT_EQ(d.providers[0], "example.hollowquill.gravemaw.presets|Gravemaw factory presets|Hollowquill");
        ASSERT_EQ(d.locations.size(), 1u);
        EXPECT_EQ(d.locations[0].kind, clap::kPresetLocationPlugin);
        EXPECT_EQ(d.locations[0].location, nullptr);
        EXPECT_EQ(d.locations[0].flags, clap::kPresetIsFactoryContent);
        EXPECT_EQ(d.errors, 0);
        ASSERT_EQ(d.presets.size(), gravemaw::kNumFactoryPresets);
        for (size_t k = 0; k < d.presets.size(); ++k) {
            const testhost::DiscoveredPreset& p = d.presets[k];
            EXPECT_EQ(p.name, gravemaw::kFactoryPresets[k].name);
            EXPECT_EQ(p.loadKey, gravemaw::kFactoryPresets[k].slug);
            EXPECT_EQ(p.pluginIds, std::vector<std::string>{std::string("clap:") + kClapEffectId});
            EXPECT_EQ(p.flags, clap::kPresetIsFactoryContent);
            EXPECT_EQ(p.creators, std::vector<std::string>{"Hollowquill"});
        }
    }
    EXPECT_EQ(testhost::discoverPresets(lib(), clap::kPresetDiscoveryFactoryId, 2).presets.size(), 2u)
        << "the provider stops when the receiver says so";
}

// A preset loaded by its key sounds as its settings do through the VST 2.x
// library, whatever was set before; a key, kind or location that names no
// preset is refused, reported to the host, and changes nothing.
TEST(ClapPresets, LoadingAPresetGivesItsSettings) {
    const Stereo in = reference::voiceLikeInput(kFrames, 44100.0);
    for (size_t k = 0; k < gravemaw::kNumFactoryPresets; ++k) {
        const gravemaw::FactoryPreset& preset = gravemaw::kFactoryPresets[k];
        SCOPED_TRACE(preset.slug);
        Plan plan{preset.name, 44100.0, 256, {}, 0, {}};
        for (size_t v = 0; v < preset.numValues; ++v) plan.settings.push_back({preset.values[v].param, preset.values[v].plain});
        const Stereo expected = reference::vstRender(plan, in);

        ClapInstance fx(lib(), kClapEffectId);
        ASSERT_TRUE(fx.ok());
        const auto* load = fx.extension<clap::PluginPresetLoad>(clap::kExtPresetLoad);
        ASSERT_NE(load, nullptr);
        EXPECT_EQ(fx.extension<clap::PluginPresetLoad>(clap::kExtPresetLoadCompat), load);
        fx.setValue(6, 99.0);
        fx.setValue(1, 7.0);
        fx.setValue(8, 1.0);
        ASSERT_TRUE(load->fromLocation(fx.plugin(), clap::kPresetLocationPlugin, nullptr, preset.slug));
        EXPECT_EQ(fx.host().presetsLoaded, 1);
        EXPECT_EQ(fx.host().rescans, 1);
        ASSERT_TRUE(fx.activate(44100.0, 1, 256));
        EXPECT_EQ(reference::firstDifference(processAll(fx, in, 256), expected), -1);
    }

    ClapInstance fx(lib(), kClapEffectId);
    ASSERT_TRUE(fx.ok());
    const auto* load = fx.extension<clap::PluginPresetLoad>(clap::kExtPresetLoad);
    fx.setValue(1, 5.0);
    const std::vector<uint8_t> before = fx.saveState();
    struct Bad {
        uint32_t kind;
        const char* location;
        const char* key;
    };
    for (const Bad& b : {Bad{clap::kPresetLocationPlugin, nullptr, "abyss-deeper"},
                         Bad{clap::kPresetLocationPlugin, nullptr, "The Abyss, all the way down"},
                         Bad{clap::kPresetLocationPlugin, nullptr, nullptr},
                         Bad{clap::kPresetLocationFile, "/tmp/abyss-deep", "abyss-deep"},
                         Bad{clap::kPresetLocationPlugin, "plugin", "abyss-deep"}, Bad{7, nullptr, "abyss-deep"}}) {
        EXPECT_FALSE(load->fromLocation(fx.plugin(), b.kind, b.location, b.key));
        EXPECT_EQ(fx.saveState(), before);
    }
    EXPECT_EQ(fx.host().presetErrors.size(), 6u);
    EXPECT_EQ(fx.host().presetsLoaded, 0);

    ClapInstance gate(lib(), kClapGateId);
    ASSERT_TRUE(gate.ok());
    EXPECT_EQ(gate.extension<clap::PluginPresetLoad>(clap::kExtPresetLoad), nullptr) << "the gate has no presets";
}

// ---------------------------------------------------------------- hostile hosts

TEST(ClapPlugin, CallsOutOfOrderAreAnsweredAsTheFormatSays) {
    ClapInstance fx(lib(), kClapEffectId);
    ASSERT_TRUE(fx.ok());
    std::vector<float> l(512, 0.25f), r(512, -0.25f), outL(512, 3.0f), outR(512, 3.0f);
    EXPECT_EQ(fx.process(l.data(), r.data(), outL.data(), outR.data(), 64), clap::kProcessError)
        << "process before activate";
    EXPECT_EQ(outL[0], 3.0f) << "and nothing written";
    EXPECT_FALSE(fx.startProcessing());
    fx.reset();  // nothing to reset yet
    EXPECT_EQ(fx.plugin()->getExtension(fx.plugin(), "clap.gui"), nullptr);
    EXPECT_EQ(fx.plugin()->getExtension(fx.plugin(), "example.none"), nullptr);
    EXPECT_EQ(fx.plugin()->getExtension(fx.plugin(), nullptr), nullptr);
    EXPECT_EQ(fx.plugin()->getExtension(fx.plugin(), "clap.params.draft"), nullptr);

    EXPECT_FALSE(fx.activate(0.0, 1, 64));
    EXPECT_FALSE(fx.activate(NAN, 1, 64));
    EXPECT_FALSE(fx.activate(48000.0, 1, 0));
    EXPECT_FALSE(fx.activate(48000.0, 65, 64));
    ASSERT_TRUE(fx.activate(48000.0, 1, 64));
    EXPECT_FALSE(fx.plugin()->activate(fx.plugin(), 48000.0, 1, 64)) << "already active";

    // Null buffers: no output is an error with nothing written, no input is silence.
    clap::Process p{};
    p.framesCount = 64;
    EXPECT_EQ(fx.processRecord(p), clap::kProcessError);
    clap::AudioBuffer noData{};
    noData.channelCount = 2;
    p.audioOutputs = &noData;
    p.audioOutputsCount = 1;
    EXPECT_EQ(fx.processRecord(p), clap::kProcessError);
    float* halfNull[2] = {outL.data(), nullptr};
    clap::AudioBuffer half{};
    half.data32 = halfNull;
    half.channelCount = 2;
    p.audioOutputs = &half;
    EXPECT_EQ(fx.processRecord(p), clap::kProcessError);
    EXPECT_EQ(outL[0], 3.0f);
    EXPECT_EQ(fx.process(nullptr, nullptr, outL.data(), outR.data(), 64), clap::kProcessContinue);
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(std::isfinite(outL[static_cast<size_t>(i)]));
    p.framesCount = 0;
    p.audioOutputs = nullptr;
    p.audioOutputsCount = 0;
    EXPECT_EQ(fx.processRecord(p), clap::kProcessContinue) << "an empty block";

    // A block eight times the announced length runs.
    EXPECT_EQ(fx.process(l.data(), r.data(), outL.data(), outR.data(), 512), clap::kProcessContinue);
    for (float v : outL) ASSERT_TRUE(std::isfinite(v));
    fx.deactivate();
    EXPECT_EQ(fx.process(l.data(), r.data(), outL.data(), outR.data(), 64), clap::kProcessError)
        << "process after deactivate";
    EXPECT_TRUE(fx.activate(44100.0, 32, 32)) << "activated again";
}

// A block longer than announced gives what the announced length would have
// given; so does a reset after some blocks, compared with a fresh instance.
TEST(ClapPlugin, LongBlocksAndResetChangeNothingHeard) {
    const Stereo in = reference::voiceLikeInput(kFrames, 44100.0);
    const Plan plan{"Legion", 44100.0, 600, {{1, 3.0f}, {6, 80.0f}}, 0, {}};
    const Stereo expected = reference::vstRender(plan, in);
    ClapInstance fx(lib(), kClapEffectId);
    ASSERT_TRUE(fx.ok());
    fx.setValue(1, 3.0);
    fx.setValue(6, 80.0);
    ASSERT_TRUE(fx.activate(44100.0, 1, 64));
    EXPECT_EQ(reference::firstDifference(processAll(fx, in, 600), expected), -1) << "blocks past the announced 64";
    fx.reset();
    EXPECT_EQ(reference::firstDifference(processAll(fx, in, 600), expected), -1) << "after reset";
}

// Events a host may send that are not ours, or not values, change nothing;
// a transport record is read without a difference to the samples.
TEST(ClapPlugin, ForeignAndBrokenEventsAreIgnored) {
    const Stereo in = reference::voiceLikeInput(kFrames, 44100.0);
    const Plan plan{"defaults", 44100.0, 256, {}, 0, {}};
    const Stereo expected = reference::vstRender(plan, in);

    EventList events;
    clap::EventParamValue otherSpace = testhost::paramEvent(0, 1, 5.0);
    otherSpace.header.spaceId = 7;
    events.add(otherSpace);
    clap::EventParamValue shortRecord = testhost::paramEvent(0, 1, 5.0);
    shortRecord.header.size = sizeof(clap::EventHeader) + 4;
    events.add(shortRecord);
    clap::EventParamValue modulation = testhost::paramEvent(0, 1, 5.0);
    modulation.header.type = clap::kEventParamMod;
    events.add(modulation);
    events.add(testhost::paramEvent(3, 9, 1.0));
    events.add(testhost::paramEvent(4, 0xFFFFFFFFu, 1.0));
    events.add(testhost::paramEvent(5, 2, NAN));
    const uint8_t midi[24] = {24, 0, 0, 0, 0, 0, 0, 0, 0, 0, clap::kEventMidi, 0, 0, 0, 0, 0, 0, 0, 0x90, 60, 100};
    events.addRaw(midi, sizeof midi);
    clap::EventTransport transport{};
    transport.header.size = sizeof transport;
    transport.header.type = clap::kEventTransport;
    transport.flags = clap::kTransportHasTempo | clap::kTransportIsPlaying | clap::kTransportHasBeatsTimeline |
                      clap::kTransportHasTimeSignature;
    transport.tempo = 133.0;
    transport.tsigNum = 7;
    transport.tsigDenom = 8;

    ClapInstance fx(lib(), kClapEffectId);
    ASSERT_TRUE(fx.ok());
    ASSERT_TRUE(fx.activate(44100.0, 1, 256));
    EXPECT_EQ(reference::firstDifference(processAll(fx, in, 256, false, &events, &transport), expected), -1);
    EXPECT_EQ(fx.value(1), 0.0);
    EXPECT_EQ(fx.value(2), 85.0);
}

// ---------------------------------------------------------------- latency and tail

TEST(ClapPlugin, NoLatencyAndATailFromTheCryptEcho) {
    ClapInstance fx(lib(), kClapEffectId);
    ClapInstance gate(lib(), kClapGateId);
    ASSERT_TRUE(fx.ok() && gate.ok());
    const auto* latency = fx.extension<clap::PluginLatency>(clap::kExtLatency);
    const auto* tail = fx.extension<clap::PluginTail>(clap::kExtTail);
    ASSERT_NE(latency, nullptr);
    ASSERT_NE(tail, nullptr);
    ASSERT_TRUE(fx.activate(48000.0, 1, 256));
    EXPECT_EQ(latency->get(fx.plugin()), 0u);
    EXPECT_EQ(gate.extension<clap::PluginLatency>(clap::kExtLatency)->get(gate.plugin()), 0u);
    EXPECT_EQ(gate.extension<clap::PluginTail>(clap::kExtTail)->get(gate.plugin()), 0u);

    fx.setValue(6, 0.0);
    const uint32_t dry = tail->get(fx.plugin());
    fx.setValue(6, 33.0);
    const uint32_t usual = tail->get(fx.plugin());
    fx.setValue(6, 100.0);
    const uint32_t longest = tail->get(fx.plugin());
    EXPECT_GT(dry, 48000u * 17431u / 44100u) << "at least the longest tap";
    EXPECT_LT(dry, usual);
    EXPECT_LT(usual, longest);
    EXPECT_EQ(longest, static_cast<uint32_t>(gravemaw::kLongestTail * 48000.0)) << "the renderer's longest tail";
}

// The tail holds what the effect does: after a loud voice at the usual
// Crypt, the output is below the renderer's quiet level once the tail has
// passed.
TEST(ClapPlugin, TheOutputIsQuietOnceTheTailHasPassed) {
    const double rate = 44100.0;
    ClapInstance fx(lib(), kClapEffectId);
    ASSERT_TRUE(fx.ok());
    fx.setValue(1, 4.0);  // Hell Priest, whose crypt echo is the loudest in the output
    ASSERT_TRUE(fx.activate(rate, 1, 1024));
    const uint32_t tail = fx.extension<clap::PluginTail>(clap::kExtTail)->get(fx.plugin());
    Stereo loud = reference::voiceLikeInput(static_cast<size_t>(rate), rate);
    for (float& v : loud.l) v = std::clamp(v * 3.0f, -1.0f, 1.0f);
    for (float& v : loud.r) v = std::clamp(v * 3.0f, -1.0f, 1.0f);
    std::vector<float> silence(1024, 0.0f), outL(1024), outR(1024);
    for (size_t pos = 0; pos < loud.l.size(); pos += 1024) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(loud.l.size() - pos, 1024));
        fx.process(loud.l.data() + pos, loud.r.data() + pos, outL.data(), outR.data(), n);
    }
    float last = 0.0f;
    for (uint32_t done = 0; done < tail; done += 1024) {
        const uint32_t n = std::min<uint32_t>(tail - done, 1024);
        fx.process(silence.data(), silence.data(), outL.data(), outR.data(), n);
        last = 0.0f;
        for (uint32_t i = 0; i < n; ++i) last = std::max({last, std::fabs(outL[i]), std::fabs(outR[i])});
    }
    EXPECT_LT(last, gravemaw::kQuietLevel) << "tail " << tail << " frames";
    std::printf("[ tail    ] %u frames at %.0f Hz; the last block's peak %.3g\n", tail, rate, static_cast<double>(last));
}

}  // namespace
