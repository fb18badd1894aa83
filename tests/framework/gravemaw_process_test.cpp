// The effect's process operation in-process: the per-block parameter
// snapshot, the buffers it hands the engine, and the Output level compared
// with the engine run on its own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/gravemaw.h"
#include "framework/fp_control.h"
#include "vst2/dispatcher.h"

namespace {

using gravemaw::EngineParams;
using gravemaw::Gravemaw;

std::vector<float> signal(int32_t n, float freq, float phase) {
    std::vector<float> s(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i)
        s[static_cast<size_t>(i)] = 0.6f * std::sin(freq * static_cast<float>(i) + phase) +
                                    0.2f * std::sin(3.7f * freq * static_cast<float>(i));
    return s;
}

std::vector<uint32_t> bits(const float* x, size_t n) {
    std::vector<uint32_t> b(n);
    std::memcpy(b.data(), x, n * sizeof(float));
    return b;
}

// The plain value of a 0..100 cell (one fused step, so 0.6f gives a little
// more than 60) times the float 0.01.
float percentOf(float cell) { return std::fma(cell, 100.0f, 0.0f) * 0.01f; }

TEST(GravemawSnapshot, DefaultsAreFloatProducts) {
    const auto g = std::make_unique<Gravemaw>();
    const EngineParams p = g->snapshot();
    EXPECT_EQ(p.possession, percentOf(0.85f));
    EXPECT_EQ(p.mix, percentOf(0.95f));
    EXPECT_EQ(p.throat, percentOf(0.60f));
    EXPECT_EQ(p.horde, percentOf(0.46f));
    EXPECT_EQ(p.crypt, percentOf(0.33f));
    EXPECT_EQ(p.voice, 0);
    EXPECT_TRUE(p.rasp);
    EXPECT_FALSE(p.bypass);
}

TEST(GravemawSnapshot, EachCellReachesItsField) {
    struct Case {
        int32_t param;
        float cell;
        float (*field)(const EngineParams&);
        float expected;
    };
    const auto voice = [](const EngineParams& p) { return static_cast<float>(p.voice); };
    const auto rasp = [](const EngineParams& p) { return p.rasp ? 1.0f : 0.0f; };
    const auto bypass = [](const EngineParams& p) { return p.bypass ? 1.0f : 0.0f; };
    const Case cases[] = {
        {gravemaw::kVoice, 0.5f, voice, 6},
        {gravemaw::kVoice, 0.04f, voice, 0},
        {gravemaw::kVoice, 0.96f, voice, 11},
        {gravemaw::kVoice, 1.0f, voice, 11},
        {gravemaw::kRasp, 0.5f, rasp, 1},
        {gravemaw::kRasp, 0.49f, rasp, 0},
        {gravemaw::kBypass, 0.5f, bypass, 1},
        {gravemaw::kBypass, 0.49f, bypass, 0},
        {gravemaw::kPossession, 1.0f, [](const EngineParams& p) { return p.possession; }, 1.0f},
        {gravemaw::kMix, 0.0f, [](const EngineParams& p) { return p.mix; }, 0.0f},
        {gravemaw::kThroat, 0.6f, [](const EngineParams& p) { return p.throat; }, percentOf(0.6f)},
        {gravemaw::kHorde, 0.5f, [](const EngineParams& p) { return p.horde; }, 0.5f},
        {gravemaw::kCrypt, 1.0f, [](const EngineParams& p) { return p.crypt; }, 1.0f},
    };
    for (const Case& c : cases) {
        const auto g = std::make_unique<Gravemaw>();
        g->setNormalized(c.param, c.cell);
        EXPECT_EQ(c.field(g->snapshot()), c.expected) << "parameter " << c.param << " at " << c.cell;
    }
}

// The Output level against the engine run on its own with the same snapshot:
// untouched at 100, exactly scaled below it.
TEST(GravemawProcess, OutputLevelScalesTheEnginesResult) {
    const int32_t n = 96;
    for (const float output : {1.0f, 0.5f, 0.0f}) {
        SCOPED_TRACE(output);
        const auto g = std::make_unique<Gravemaw>();
        const auto engine = std::make_unique<gravemaw::VoiceEngine>();
        ASSERT_TRUE(engine->prepareEngine(44100.0));
        g->setNormalized(gravemaw::kOutput, output);
        const float gain = g->plainValue(gravemaw::kOutput) * 0.01f;
        bool engineMadeSound = false;
        for (int block = 0; block < 6; ++block) {
            std::vector<float> inL = signal(n, 0.031f, static_cast<float>(block)), inR = signal(n, 0.017f, 1.0f);
            std::vector<float> outL(n), outR(n), engL(n), engR(n);
            float* ins[2] = {inL.data(), inR.data()};
            float* outs[2] = {outL.data(), outR.data()};
            g->processBlock(ins, outs, n);
            {
                ovra::ScopedFlushToZero flush;
                engine->processEngine(inL.data(), inR.data(), engL.data(), engR.data(), n, g->snapshot());
                for (int32_t i = 0; i < n && gain != 1.0f; ++i) {
                    engL[static_cast<size_t>(i)] *= gain;
                    engR[static_cast<size_t>(i)] *= gain;
                }
            }
            EXPECT_EQ(bits(outL.data(), n), bits(engL.data(), n)) << "block " << block;
            EXPECT_EQ(bits(outR.data(), n), bits(engR.data(), n)) << "block " << block;
            for (float v : engL) engineMadeSound |= v != 0.0f;
        }
        if (output != 0.0f) {
            EXPECT_TRUE(engineMadeSound);
        }
    }
}

// With one declared input the engine reads the first input as both sides.
TEST(GravemawProcess, OneInputFeedsBothSides) {
    const int32_t n = 128;
    const std::vector<float> x = signal(n, 0.02f, 0.0f);
    std::vector<float> other = signal(n, 0.11f, 2.0f);
    std::vector<float> monoL(n), monoR(n), stereoL(n), stereoR(n);
    const auto mono = std::make_unique<Gravemaw>();
    const auto stereo = std::make_unique<Gravemaw>();
    mono->numInputs = 1;
    std::vector<float> a = x, b = x, c = x;
    float* monoIns[2] = {a.data(), other.data()};
    float* stereoIns[2] = {b.data(), c.data()};
    float* monoOuts[2] = {monoL.data(), monoR.data()};
    float* stereoOuts[2] = {stereoL.data(), stereoR.data()};
    mono->processBlock(monoIns, monoOuts, n);
    stereo->processBlock(stereoIns, stereoOuts, n);
    EXPECT_EQ(bits(monoL.data(), n), bits(stereoL.data(), n));
    EXPECT_EQ(bits(monoR.data(), n), bits(stereoR.data(), n));
}

// With one declared output the engine writes that buffer for both sides and
// the Output level scales it once.
TEST(GravemawProcess, OneOutputIsScaledOnce) {
    const int32_t n = 64;
    const std::vector<float> x = signal(n, 0.05f, 0.5f);
    const auto g = std::make_unique<Gravemaw>();
    g->numOutputs = 1;
    g->setNormalized(gravemaw::kBypass, 1.0f);
    g->setNormalized(gravemaw::kOutput, 0.5f);
    std::vector<float> a = x, b = x, out(n, 3.0f), spare(n, 3.0f);
    float* ins[2] = {a.data(), b.data()};
    float* outs[2] = {out.data(), spare.data()};
    g->processBlock(ins, outs, n);
    for (int32_t i = 0; i < n; ++i) ASSERT_EQ(out[static_cast<size_t>(i)], x[static_cast<size_t>(i)] * 0.5f) << i;
    EXPECT_EQ(spare, std::vector<float>(n, 3.0f));
}

// A sample rate that is not a number reaches the engine as the default rate.
TEST(GravemawProcess, NanSampleRatePreparesAt44100) {
    const auto g = std::make_unique<Gravemaw>();
    vst::AEffect record{};
    record.object = g.get();
    vst::dispatch(&record, vst::op::SetSampleRate, 0, 0, nullptr, NAN);
    const int32_t n = 32;
    std::vector<float> inL(n, 0.1f), inR(n, 0.1f), outL(n), outR(n);
    float* ins[2] = {inL.data(), inR.data()};
    float* outs[2] = {outL.data(), outR.data()};
    g->processBlock(ins, outs, n);
    EXPECT_TRUE(g->engine.isPrepared());
    EXPECT_EQ(g->engine.rateRatio, 1.0f);
    EXPECT_EQ(g->engine.invRateRatio, 1.0f);
    for (float v : outL) EXPECT_TRUE(std::isfinite(v));
}

}  // namespace
