// The LV2 plug-in through the project's own LV2 host, on every target: the
// same samples as the VST 2.x library of this build for the same input and
// settings, and what hosts get wrong (ports left unconnected, empty blocks,
// values outside their range or not numbers, in-place buffers).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "effect/gate_effect.h"
#include "effect/gravemaw.h"
#include "lv2/ports.h"
#include "tests/support/reference_render.h"
#include "testhost/lv2_host.h"

namespace {

using reference::Plan;
using reference::Setting;
using reference::Stereo;

constexpr size_t kFrames = 12000;

// One instance with every control connected, at the table's defaults.
struct Lv2Effect {
    explicit Lv2Effect(double rate) : fx(testhost::lv2UnderTest(), lv2port::kPluginUri, rate) {
        const auto table = std::make_unique<gravemaw::Gravemaw>();
        for (uint32_t i = 0; i < lv2port::kNumControls; ++i) controls[i] = table->params()[i].defaultValue;
        if (!fx.ok()) return;
        for (uint32_t i = 0; i < lv2port::kNumControls; ++i) fx.connect(i, &controls[i]);
    }
    void apply(const std::vector<Setting>& settings) {
        for (const Setting& s : settings) controls[s.param] = s.plain;
    }
    // The plan's blocks; in place: each output on its input's buffer.
    Stereo render(const Plan& plan, const Stereo& in, bool inPlace = false) {
        apply(plan.settings);
        Stereo work = in;
        Stereo out{std::vector<float>(in.l.size(), 9.0f), std::vector<float>(in.r.size(), 9.0f)};
        Stereo& dst = inPlace ? work : out;
        int32_t b = 0;
        for (size_t pos = 0; pos < in.l.size(); pos += static_cast<size_t>(plan.block), ++b) {
            if (plan.changeBlock != 0 && b == plan.changeBlock) apply(plan.change);
            const size_t n = std::min(in.l.size() - pos, static_cast<size_t>(plan.block));
            fx.connect(lv2port::kInputLeft, work.l.data() + pos);
            fx.connect(lv2port::kInputRight, work.r.data() + pos);
            fx.connect(lv2port::kOutputLeft, dst.l.data() + pos);
            fx.connect(lv2port::kOutputRight, dst.r.data() + pos);
            fx.run(static_cast<uint32_t>(n));
        }
        return dst;
    }

    testhost::Lv2Instance fx;
    float controls[lv2port::kNumControls] = {};
};

Stereo lv2Render(const Plan& plan, const Stereo& in, bool inPlace = false) {
    Lv2Effect e(plan.rate);
    EXPECT_TRUE(e.fx.ok());
    e.fx.activate();
    return e.render(plan, in, inPlace);
}

TEST(Lv2Plugin, BundleLoads) {
    ASSERT_TRUE(testhost::lv2UnderTest().ok()) << testhost::lv2UnderTest().error();
    ASSERT_NE(testhost::lv2UnderTest().descriptor(lv2port::kPluginUri), nullptr);
    ASSERT_TRUE(testhost::pluginUnderTest().ok()) << testhost::pluginUnderTest().error();
}

// Separate buffers and in place, each plan against the VST 2.x render.
TEST(Lv2Plugin, SamplesEqualTheVstLibrary) {
    const Stereo in = reference::voiceLikeInput(kFrames, 44100.0);
    for (const Plan& plan : reference::standardPlans()) {
        SCOPED_TRACE(plan.what);
        const Stereo vst = reference::vstRender(plan, in);
        EXPECT_EQ(reference::firstDifference(lv2Render(plan, in), vst), -1);
        EXPECT_EQ(reference::firstDifference(lv2Render(plan, in, true), vst), -1) << "in place";
    }
}

// A value beyond its range acts as the end it passes; NaN leaves the value
// as it was; an empty block and a second switch-on of the same settings
// change nothing the listener hears.
TEST(Lv2Plugin, ControlValuesAreClampedAndNanIgnored) {
    const Stereo in = reference::voiceLikeInput(kFrames, 48000.0);
    struct Case {
        const char* what;
        std::vector<Setting> given, heard;
    };
    const Case cases[] = {
        {"above the range", {{1, 40.0f}, {2, 250.0f}, {0, 1e30f}}, {{1, 11.0f}, {2, 100.0f}, {0, 100.0f}}},
        {"below the range", {{1, -3.0f}, {3, -5.0f}, {7, -1.0f}}, {{1, 0.0f}, {3, 0.0f}, {7, 0.0f}}},
        {"infinite", {{4, INFINITY}, {5, -INFINITY}}, {{4, 100.0f}, {5, 0.0f}}},
        {"between the voices", {{1, 6.4f}}, {{1, 6.0f}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Plan given{c.what, 48000.0, 256, c.given, 0, {}};
        const Plan heard{c.what, 48000.0, 256, c.heard, 0, {}};
        EXPECT_EQ(reference::firstDifference(lv2Render(given, in), reference::vstRender(heard, in)), -1);
    }
    // NaN from block 3 on: the voice and the possession stay where they were.
    const Plan nan{"NaN", 48000.0, 256, {{1, 5.0f}, {2, 30.0f}}, 3, {{1, NAN}, {2, NAN}}};
    const Plan kept{"kept", 48000.0, 256, {{1, 5.0f}, {2, 30.0f}}, 0, {}};
    EXPECT_EQ(reference::firstDifference(lv2Render(nan, in), reference::vstRender(kept, in)), -1);
}

TEST(Lv2Plugin, EmptyBlocksAndSwitchOnChangeNothing) {
    const Stereo in = reference::voiceLikeInput(kFrames, 44100.0);
    const Plan plan{"Hell Priest", 44100.0, 200, {{1, 4.0f}, {6, 70.0f}}, 0, {}};
    const Stereo vst = reference::vstRender(plan, in);

    Lv2Effect e(plan.rate);
    ASSERT_TRUE(e.fx.ok());
    e.fx.activate();
    float scratch[4] = {1.0f, 2.0f, 3.0f, 4.0f};
    for (uint32_t p = lv2port::kInputLeft; p < lv2port::kNumPorts; ++p) e.fx.connect(p, &scratch[p - lv2port::kInputLeft]);
    e.fx.run(0);
    EXPECT_EQ(scratch[2], 3.0f) << "a block of 0 frames writes nothing";
    // A first pass with other settings, then switched on again: the signal
    // state is gone, the new settings hold.
    const Plan other{"other", 44100.0, 256, {{1, 9.0f}, {6, 10.0f}}, 0, {}};
    e.render(other, in);
    e.fx.deactivate();
    e.fx.activate();
    EXPECT_EQ(reference::firstDifference(e.render(plan, in), vst), -1);
}

// Rasp and Bypass as lv2:toggled says: any value above zero is on, zero and
// below off, NaN leaves the switch as it was.
TEST(Lv2Plugin, TogglesAreOnAboveZero) {
    const Stereo in = reference::voiceLikeInput(kFrames, 48000.0);
    struct Case {
        float given;
        float heard;
    };
    const Case cases[] = {{0.3f, 1.0f},  {1e-45f, 1.0f}, {0.49999f, 1.0f}, {0.5f, 1.0f}, {1.0f, 1.0f}, {7.0f, 1.0f},
                          {0.0f, 0.0f},  {-0.0f, 0.0f},  {-1e-45f, 0.0f},  {-3.0f, 0.0f}, {INFINITY, 1.0f},
                          {-INFINITY, 0.0f}};
    for (const int32_t param : {gravemaw::kRasp, gravemaw::kBypass}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(param) + " at " + std::to_string(c.given));
            // From the other state, so that the value given must change it.
            const float from = c.heard > 0.5f ? 0.0f : 1.0f;
            const Plan given{"given", 48000.0, 256, {{param, from}}, 4, {{param, c.given}}};
            const Plan heard{"heard", 48000.0, 256, {{param, from}}, 4, {{param, c.heard}}};
            EXPECT_EQ(reference::firstDifference(lv2Render(given, in), reference::vstRender(heard, in)), -1);
        }
    }
    const Plan nan{"NaN", 48000.0, 256, {{gravemaw::kBypass, 1.0f}}, 3, {{gravemaw::kBypass, NAN}}};
    const Plan kept{"kept", 48000.0, 256, {{gravemaw::kBypass, 1.0f}}, 0, {}};
    EXPECT_EQ(reference::firstDifference(lv2Render(nan, in), reference::vstRender(kept, in)), -1);
}

// Ports the host has not connected yet: no crash, silence wherever an
// output is connected, and the controls keep their defaults.
TEST(Lv2Plugin, UnconnectedPortsGiveSilence) {
    const size_t n = 512;
    Stereo in = reference::voiceLikeInput(n + 64, 44100.0);
    in.l.erase(in.l.begin(), in.l.begin() + 64);
    in.r.erase(in.r.begin(), in.r.begin() + 64);
    struct Case {
        const char* what;
        bool inL, inR, outL, outR;
    };
    const Case cases[] = {
        {"nothing connected", false, false, false, false},
        {"outputs only", false, false, true, true},
        {"left output missing", true, true, false, true},
        {"right output missing", true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testhost::Lv2Instance fx(testhost::lv2UnderTest(), lv2port::kPluginUri, 44100.0);
        ASSERT_TRUE(fx.ok());
        fx.activate();
        std::vector<float> outL(n, 7.0f), outR(n, 7.0f);
        if (c.inL) fx.connect(lv2port::kInputLeft, in.l.data());
        if (c.inR) fx.connect(lv2port::kInputRight, in.r.data());
        if (c.outL) fx.connect(lv2port::kOutputLeft, outL.data());
        if (c.outR) fx.connect(lv2port::kOutputRight, outR.data());
        for (int b = 0; b < 4; ++b) fx.run(static_cast<uint32_t>(n));
        if (c.outL) {
            EXPECT_EQ(outL, std::vector<float>(n, 0.0f));
        }
        if (c.outR) {
            EXPECT_EQ(outR, std::vector<float>(n, 0.0f));
        }
    }
    // Controls never connected run at their defaults.
    const Stereo input = reference::voiceLikeInput(4096, 44100.0);
    testhost::Lv2Instance fx(testhost::lv2UnderTest(), lv2port::kPluginUri, 44100.0);
    ASSERT_TRUE(fx.ok());
    fx.activate();
    Stereo out{std::vector<float>(4096), std::vector<float>(4096)};
    for (size_t pos = 0; pos < 4096; pos += 256) {
        fx.connect(lv2port::kInputLeft, const_cast<float*>(input.l.data() + pos));
        fx.connect(lv2port::kInputRight, const_cast<float*>(input.r.data() + pos));
        fx.connect(lv2port::kOutputLeft, out.l.data() + pos);
        fx.connect(lv2port::kOutputRight, out.r.data() + pos);
        fx.run(256);
    }
    EXPECT_EQ(reference::firstDifference(out, reference::vstRender({"defaults", 44100.0, 256, {}, 0, {}}, input)), -1);
}

// Any rate a host may pass is clamped as the VST 2.x library clamps it.
TEST(Lv2Plugin, AnyRateRunsAsTheVstLibraryRunsIt) {
    const Stereo in = reference::voiceLikeInput(6000, 44100.0);
    for (const double rate : {0.0, -48000.0, 8000.0, 22050.0, 192000.0, 1e9, static_cast<double>(NAN)}) {
        SCOPED_TRACE(rate);
        const Plan plan{"rate", rate, 256, {{1, 8.0f}}, 0, {}};
        const Stereo lv2 = lv2Render(plan, in);
        for (float v : lv2.l) ASSERT_TRUE(std::isfinite(v));
        EXPECT_EQ(reference::firstDifference(lv2, reference::vstRender(plan, in)), -1);
    }
}

// ---------------------------------------------------------------- the gate

// The gate as hosts run it: blocks of a given length, each output on its own
// buffer or on its input's.
struct GateRun {
    explicit GateRun(const float (&settings)[lv2port::gate::kNumControls], double rate = 48000.0)
        : fx(testhost::lv2UnderTest(), lv2port::gate::kUri, rate) {
        std::copy(std::begin(settings), std::end(settings), controls);
        if (!fx.ok()) return;
        for (uint32_t i = 0; i < lv2port::gate::kNumControls; ++i) fx.connect(i, &controls[i]);
        fx.activate();
    }
    Stereo render(const Stereo& in, size_t block, bool inPlace = false) {
        Stereo work = in;
        Stereo out{std::vector<float>(in.l.size(), 9.0f), std::vector<float>(in.r.size(), 9.0f)};
        Stereo& dst = inPlace ? work : out;
        for (size_t pos = 0; pos < in.l.size(); pos += block) {
            const size_t n = std::min(in.l.size() - pos, block);
            fx.connect(lv2port::gate::kInputLeft, work.l.data() + pos);
            fx.connect(lv2port::gate::kInputRight, work.r.data() + pos);
            fx.connect(lv2port::gate::kOutputLeft, dst.l.data() + pos);
            fx.connect(lv2port::gate::kOutputRight, dst.r.data() + pos);
            fx.run(static_cast<uint32_t>(n));
        }
        return dst;
    }

    testhost::Lv2Instance fx;
    float controls[lv2port::gate::kNumControls] = {};
};

// The voice-like input in syllables with quiet stretches (-60 dBFS) between
// them, so that a gate at -30 dBFS opens and closes in every one.
Stereo syllablesWithPauses(size_t frames) {
    Stereo s = reference::voiceLikeInput(frames, 48000.0);
    for (size_t i = 0; i < frames; ++i) {
        const float pause = (i / 6000) % 3 == 2 ? 0.002f : 1.0f;
        s.l[i] *= pause;
        s.r[i] *= pause;
    }
    return s;
}

TEST(Lv2Gate, SameBinaryAsTheEffect) {
    ASSERT_TRUE(testhost::lv2UnderTest().ok()) << testhost::lv2UnderTest().error();
    EXPECT_NE(testhost::lv2UnderTest().descriptor(lv2port::kPluginUri), nullptr);
    EXPECT_NE(testhost::lv2UnderTest().descriptor(lv2port::gate::kUri), nullptr);
    EXPECT_EQ(testhost::lv2UnderTest().descriptor("urn:hollowquill:gravemaw:none"), nullptr) << "the list ends";
}

// Off (the default), the input comes through bit for bit; on, the samples are
// the same whatever the block length, in place or not.
TEST(Lv2Gate, OffPassesTheInputOnIsTheSameInAnyBlocks) {
    const Stereo in = syllablesWithPauses(24000);
    const auto table = std::make_unique<gravemaw::GateEffect>();
    float defaults[lv2port::gate::kNumControls];
    for (uint32_t i = 0; i < lv2port::gate::kNumControls; ++i) defaults[i] = table->params()[i].defaultValue;
    ASSERT_EQ(defaults[gravemaw::kGateEnabled], 0.0f);
    for (const bool inPlace : {false, true}) {
        GateRun off(defaults);
        ASSERT_TRUE(off.fx.ok());
        EXPECT_EQ(reference::firstDifference(off.render(in, 333, inPlace), in), -1) << inPlace;
    }

    const float on[lv2port::gate::kNumControls] = {1, -30, 6, 20, 40};
    const Stereo whole = GateRun(on).render(in, in.l.size());
    EXPECT_NE(reference::firstDifference(whole, in), -1) << "the gate works on the pauses";
    EXPECT_EQ(whole.l[12000 + 5500], 0.0f) << "closed before the pause ends";
    for (const size_t block : {size_t{1}, size_t{7}, size_t{256}}) {
        SCOPED_TRACE(block);
        EXPECT_EQ(reference::firstDifference(GateRun(on).render(in, block), whole), -1);
        EXPECT_EQ(reference::firstDifference(GateRun(on).render(in, block, true), whole), -1) << "in place";
    }
}

// What hosts get wrong: controls never connected run at the defaults (off:
// the input as it is), inputs never connected are silence, NaN leaves a
// control as it was, a value beyond the range acts as the end it passes.
TEST(Lv2Gate, UnconnectedPortsAndOddValues) {
    const Stereo in = syllablesWithPauses(12000);
    {
        testhost::Lv2Instance fx(testhost::lv2UnderTest(), lv2port::gate::kUri, 48000.0);
        ASSERT_TRUE(fx.ok());
        fx.activate();
        Stereo out{std::vector<float>(in.l.size()), std::vector<float>(in.r.size())};
        fx.connect(lv2port::gate::kInputLeft, const_cast<float*>(in.l.data()));
        fx.connect(lv2port::gate::kInputRight, const_cast<float*>(in.r.data()));
        fx.connect(lv2port::gate::kOutputLeft, out.l.data());
        fx.connect(lv2port::gate::kOutputRight, out.r.data());
        fx.run(static_cast<uint32_t>(in.l.size()));
        EXPECT_EQ(reference::firstDifference(out, in), -1) << "controls at their defaults";
        std::vector<float> outL(512, 7.0f), outR(512, 7.0f);
        testhost::Lv2Instance bare(testhost::lv2UnderTest(), lv2port::gate::kUri, 48000.0);
        bare.activate();
        bare.run(512);  // nothing connected
        bare.connect(lv2port::gate::kOutputLeft, outL.data());
        bare.run(512);
        EXPECT_EQ(outL, std::vector<float>(512, 0.0f)) << "one output, no input";
        bare.connect(lv2port::gate::kOutputRight, outR.data());
        bare.run(512);
        EXPECT_EQ(outR, std::vector<float>(512, 0.0f)) << "both outputs, no input";
    }
    struct Case {
        const char* what;
        float given[lv2port::gate::kNumControls];
        float heard[lv2port::gate::kNumControls];
    };
    const Case cases[] = {
        {"above the range", {5, 40, 90, 5000, 1e9f}, {1, 0, 20, 1000, 2000}},
        {"below the range", {1, -300, -1, -5, 0}, {1, -80, 0, 0, 10}},
        {"not numbers", {1, NAN, NAN, NAN, NAN}, {1, -45, 6, 100, 150}},
        // The enable is lv2:toggled: above zero is on.
        {"enabled at 0.3", {0.3f, -30, 6, 20, 40}, {1, -30, 6, 20, 40}},
        {"enabled at 1e-45", {1e-45f, -30, 6, 20, 40}, {1, -30, 6, 20, 40}},
        {"enabled at 0.49999", {0.49999f, -30, 6, 20, 40}, {1, -30, 6, 20, 40}},
        {"enabled at -0.3", {-0.3f, -30, 6, 20, 40}, {0, -30, 6, 20, 40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(reference::firstDifference(GateRun(c.given).render(in, 256), GateRun(c.heard).render(in, 256)), -1);
    }
}

}  // namespace
