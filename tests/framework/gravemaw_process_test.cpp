// The effect's process operation in-process, through the instance: the
// per-block parameter snapshot, the Output level, and the buffers hosts hand
// over (shared, missing, fewer channels).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "effect/gravemaw.h"
#include "framework/instance.h"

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

// The effect in an instance, as every way in holds it.
struct Hosted {
    ovra::Instance instance{new Gravemaw};
    Gravemaw& fx = static_cast<Gravemaw&>(instance.effect());
};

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
        const auto h = std::make_unique<Hosted>();
        h->instance.setNormalized(c.param, c.cell);
        EXPECT_EQ(c.field(h->fx.snapshot()), c.expected) << "parameter " << c.param << " at " << c.cell;
    }
}

constexpr int32_t kBlock = 128;
constexpr int32_t kFrames = 4 * kBlock;

std::vector<float> scaled(const std::vector<float>& x, float g) {
    std::vector<float> y(x);
    for (float& v : y) v *= g;
    return y;
}

// A fresh instance with the given Output and Bypass cells, run in blocks.
struct Effect {
    explicit Effect(float output, bool bypass = false) {
        h->instance.setNormalized(gravemaw::kOutput, output);
        h->instance.setNormalized(gravemaw::kBypass, bypass ? 1.0f : 0.0f);
    }
    // Stereo blocks from separate input and output buffers.
    void run(const std::vector<float>& l, const std::vector<float>& r) {
        std::vector<float> a = l, b = r;
        outL.assign(kFrames, 5.0f);
        outR.assign(kFrames, 5.0f);
        runWith(a.data(), b.data(), outL.data(), outR.data());
    }
    // Blocks with the given channel pointers (null inputs: no input array).
    void runWith(float* in0, float* in1, float* out0, float* out1) {
        for (int32_t pos = 0; pos < kFrames; pos += kBlock) {
            float* ins[2] = {in0 != nullptr ? in0 + pos : nullptr, in1 != nullptr ? in1 + pos : nullptr};
            float* outs[2] = {out0 + pos, out1 + pos};
            h->instance.process(in0 != nullptr ? ins : nullptr, outs, kBlock);
        }
    }
    std::unique_ptr<Hosted> h = std::make_unique<Hosted>();
    std::vector<float> outL, outR;
};

const std::vector<float> kLeft = signal(kFrames, 0.043f, 0.0f);
const std::vector<float> kRight = signal(kFrames, 0.029f, 1.3f);

// With Bypass the engine passes the input through unchanged, so the Output
// level alone decides the result.
TEST(GravemawProcess, OutputLevelOnTheBypassedInput) {
    for (const float gain : {1.0f, 0.5f, 0.0f}) {
        SCOPED_TRACE(gain);
        Effect e(gain, true);
        e.run(kLeft, kRight);
        EXPECT_EQ(bits(e.outL.data(), kFrames), bits(scaled(kLeft, gain).data(), kFrames));
        EXPECT_EQ(bits(e.outR.data(), kFrames), bits(scaled(kRight, gain).data(), kFrames));
    }
}

// Halving is exact, so the engine's result at Output 100 is twice the one at
// 50, bit for bit; at 0 nothing is left.
TEST(GravemawProcess, OutputLevelOnTheEnginesResult) {
    Effect full(1.0f), half(0.5f), none(0.0f);
    full.run(kLeft, kRight);
    half.run(kLeft, kRight);
    none.run(kLeft, kRight);
    EXPECT_NE(bits(full.outL.data(), kFrames), bits(kLeft.data(), kFrames)) << "the engine must have worked on the input";
    EXPECT_EQ(bits(full.outL.data(), kFrames), bits(scaled(half.outL, 2.0f).data(), kFrames));
    EXPECT_EQ(bits(full.outR.data(), kFrames), bits(scaled(half.outR, 2.0f).data(), kFrames));
    EXPECT_EQ(none.outL, std::vector<float>(kFrames, 0.0f));
    EXPECT_EQ(none.outR, std::vector<float>(kFrames, 0.0f));
}

// A host that passes one buffer as both outputs gets it scaled once.
TEST(GravemawProcess, SameBufferForBothOutputsIsScaledOnce) {
    {
        Effect e(0.5f, true);
        std::vector<float> a = kLeft, b = kLeft, out(kFrames, 5.0f);
        e.runWith(a.data(), b.data(), out.data(), out.data());
        EXPECT_EQ(bits(out.data(), kFrames), bits(scaled(kLeft, 0.5f).data(), kFrames));
    }
    Effect full(1.0f), half(0.5f);
    std::vector<float> a = kLeft, b = kRight, shared(kFrames), halved(kFrames);
    full.runWith(a.data(), b.data(), shared.data(), shared.data());
    half.runWith(a.data(), b.data(), halved.data(), halved.data());
    EXPECT_EQ(bits(halved.data(), kFrames), bits(scaled(shared, 0.5f).data(), kFrames));
}

// A mono host passes one buffer as both inputs: the same result as two copies.
TEST(GravemawProcess, SameBufferForBothInputs) {
    Effect shared(1.0f), copies(1.0f);
    std::vector<float> x = kLeft, y = kLeft, z = kLeft;
    std::vector<float> sL(kFrames), sR(kFrames), cL(kFrames), cR(kFrames);
    shared.runWith(x.data(), x.data(), sL.data(), sR.data());
    copies.runWith(y.data(), z.data(), cL.data(), cR.data());
    EXPECT_EQ(bits(sL.data(), kFrames), bits(cL.data(), kFrames));
    EXPECT_EQ(bits(sR.data(), kFrames), bits(cR.data(), kFrames));
    EXPECT_EQ(x, kLeft) << "inputs are read, never written";
}

// No input array reads as silence.
TEST(GravemawProcess, NoInputArrayIsSilence) {
    const std::vector<float> zeros(kFrames, 0.0f);
    for (const bool bypass : {false, true}) {
        SCOPED_TRACE(bypass ? "bypassed" : "processed");
        Effect missing(1.0f, bypass), silent(1.0f, bypass);
        std::vector<float> mL(kFrames, 5.0f), mR(kFrames, 5.0f);
        missing.runWith(nullptr, nullptr, mL.data(), mR.data());
        silent.run(zeros, zeros);
        EXPECT_EQ(bits(mL.data(), kFrames), bits(silent.outL.data(), kFrames));
        EXPECT_EQ(bits(mR.data(), kFrames), bits(silent.outR.data(), kFrames));
        if (bypass) {
            EXPECT_EQ(mL, zeros);
        }
    }
}

// The effect's process with fewer declared channels than it has (the
// context a host with one input or one output would give).
struct Direct {
    Direct() { EXPECT_TRUE(fx->prepare(44100.0, kBlock)); }
    void process(float** ins, float** outs, int32_t numInputs, int32_t numOutputs, int32_t n) {
        ovra::ProcessContext ctx{};
        ctx.inputs = ins;
        ctx.outputs = outs;
        ctx.numInputs = numInputs;
        ctx.numOutputs = numOutputs;
        ctx.numSamples = n;
        fx->process(ctx);
    }
    std::unique_ptr<Hosted> h = std::make_unique<Hosted>();
    Gravemaw* fx = &h->fx;
};

// With one declared input the engine reads the first input as both sides.
TEST(GravemawProcess, OneInputFeedsBothSides) {
    const int32_t n = 128;
    const std::vector<float> x = signal(n, 0.02f, 0.0f);
    std::vector<float> other = signal(n, 0.11f, 2.0f);
    std::vector<float> monoL(n), monoR(n), stereoL(n), stereoR(n);
    Direct mono, stereo;
    std::vector<float> a = x, b = x, c = x;
    float* monoIns[2] = {a.data(), other.data()};
    float* stereoIns[2] = {b.data(), c.data()};
    float* monoOuts[2] = {monoL.data(), monoR.data()};
    float* stereoOuts[2] = {stereoL.data(), stereoR.data()};
    mono.process(monoIns, monoOuts, 1, 2, n);
    stereo.process(stereoIns, stereoOuts, 2, 2, n);
    EXPECT_EQ(bits(monoL.data(), n), bits(stereoL.data(), n));
    EXPECT_EQ(bits(monoR.data(), n), bits(stereoR.data(), n));
}

// With one declared output the engine writes that buffer for both sides and
// the Output level scales it once.
TEST(GravemawProcess, OneOutputIsScaledOnce) {
    const int32_t n = 64;
    const std::vector<float> x = signal(n, 0.05f, 0.5f);
    Direct d;
    d.h->instance.setNormalized(gravemaw::kBypass, 1.0f);
    d.h->instance.setNormalized(gravemaw::kOutput, 0.5f);
    std::vector<float> a = x, b = x, out(n, 3.0f), spare(n, 3.0f);
    float* ins[2] = {a.data(), b.data()};
    float* outs[2] = {out.data(), spare.data()};
    d.process(ins, outs, 2, 1, n);
    for (int32_t i = 0; i < n; ++i) ASSERT_EQ(out[static_cast<size_t>(i)], x[static_cast<size_t>(i)] * 0.5f) << i;
    EXPECT_EQ(spare, std::vector<float>(n, 3.0f));
}

// A sample rate that is not a number reaches the engine as the default rate.
TEST(GravemawProcess, NanSampleRatePreparesAt44100) {
    const auto h = std::make_unique<Hosted>();
    h->instance.setSampleRate(NAN);
    const int32_t n = 32;
    std::vector<float> inL(n, 0.1f), inR(n, 0.1f), outL(n), outR(n);
    float* ins[2] = {inL.data(), inR.data()};
    float* outs[2] = {outL.data(), outR.data()};
    h->instance.process(ins, outs, n);
    EXPECT_TRUE(h->fx.engine.isPrepared());
    EXPECT_EQ(h->fx.engine.rateRatio, 1.0f);
    EXPECT_EQ(h->fx.engine.invRateRatio, 1.0f);
    for (float v : outL) EXPECT_TRUE(std::isfinite(v));
}

}  // namespace
