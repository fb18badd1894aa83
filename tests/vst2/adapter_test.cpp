// The effect's audio through the built library: the Output level, shared and
// missing buffers, as hosts hand them over.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "testhost/test_host.h"

namespace {

constexpr int32_t kOutput = 0;
constexpr int32_t kBypass = 8;
constexpr int32_t kBlock = 128;
constexpr size_t kFrames = 4 * kBlock;

std::vector<float> signal(float freq, float phase) {
    std::vector<float> s(kFrames);
    for (size_t i = 0; i < kFrames; ++i)
        s[i] = 0.5f * std::sin(freq * static_cast<float>(i) + phase) + 0.25f * std::sin(0.37f * freq * static_cast<float>(i));
    return s;
}

std::vector<uint32_t> bits(const std::vector<float>& x) {
    std::vector<uint32_t> b(x.size());
    std::memcpy(b.data(), x.data(), x.size() * sizeof(float));
    return b;
}

std::vector<float> scaled(const std::vector<float>& x, float g) {
    std::vector<float> y(x);
    for (float& v : y) v *= g;
    return y;
}

struct Effect {
    // A fresh instance with the given Output and Bypass cells.
    explicit Effect(float output, bool bypass = false) : fx(testhost::pluginUnderTest(), &host) {
        host.record = false;
        fx.setParameter(kOutput, output);
        fx.setParameter(kBypass, bypass ? 1.0f : 0.0f);
    }
    // Stereo blocks from separate input and output buffers.
    void run(const std::vector<float>& l, const std::vector<float>& r) {
        outL.assign(kFrames, 5.0f);
        outR.assign(kFrames, 5.0f);
        fx.render(l.data(), r.data(), outL.data(), outR.data(), kFrames, kBlock);
    }
    // Blocks with the given channel pointer arrays, offset per block.
    void runWith(float* in0, float* in1, float* out0, float* out1) {
        for (size_t pos = 0; pos < kFrames; pos += kBlock) {
            float* ins[2] = {in0 + pos, in1 + pos};
            float* outs[2] = {out0 + pos, out1 + pos};
            fx.processReplacing(ins, outs, kBlock);
        }
    }
    testhost::HostScript host;
    testhost::Instance fx;
    std::vector<float> outL, outR;
};

class Adapter : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(testhost::pluginUnderTest().ok()) << testhost::pluginUnderTest().error(); }
    const std::vector<float> left = signal(0.043f, 0.0f);
    const std::vector<float> right = signal(0.029f, 1.3f);
};

// With Bypass the engine passes the input through unchanged, so the Output
// level alone decides the result.
TEST_F(Adapter, OutputLevelOnTheBypassedInput) {
    struct Case {
        float cell;
        float gain;
    };
    for (const Case c : {Case{1.0f, 1.0f}, Case{0.5f, 0.5f}, Case{0.0f, 0.0f}}) {
        SCOPED_TRACE(c.cell);
        Effect e(c.cell, true);
        e.run(left, right);
        EXPECT_EQ(bits(e.outL), bits(scaled(left, c.gain)));
        EXPECT_EQ(bits(e.outR), bits(scaled(right, c.gain)));
    }
}

// Halving is exact, so the engine's result at Output 100 is twice the one at
// 50, bit for bit; at 0 nothing is left.
TEST_F(Adapter, OutputLevelOnTheEnginesResult) {
    Effect full(1.0f), half(0.5f), none(0.0f);
    full.run(left, right);
    half.run(left, right);
    none.run(left, right);
    EXPECT_NE(bits(full.outL), bits(left)) << "the engine must have worked on the input";
    EXPECT_EQ(bits(full.outL), bits(scaled(half.outL, 2.0f)));
    EXPECT_EQ(bits(full.outR), bits(scaled(half.outR, 2.0f)));
    EXPECT_EQ(none.outL, std::vector<float>(kFrames, 0.0f));
    EXPECT_EQ(none.outR, std::vector<float>(kFrames, 0.0f));
}

// A host that passes one buffer as both outputs gets it scaled once.
TEST_F(Adapter, SameBufferForBothOutputsIsScaledOnce) {
    {
        Effect e(0.5f, true);
        std::vector<float> a = left, b = left, out(kFrames, 5.0f);
        e.runWith(a.data(), b.data(), out.data(), out.data());
        EXPECT_EQ(bits(out), bits(scaled(left, 0.5f)));
    }
    Effect full(1.0f), half(0.5f);
    std::vector<float> a = left, b = right, shared(kFrames), halved(kFrames);
    full.runWith(a.data(), b.data(), shared.data(), shared.data());
    half.runWith(a.data(), b.data(), halved.data(), halved.data());
    EXPECT_EQ(bits(halved), bits(scaled(shared, 0.5f)));
}

// A mono host passes one buffer as both inputs: the same result as two copies.
TEST_F(Adapter, SameBufferForBothInputs) {
    Effect shared(1.0f), copies(1.0f);
    std::vector<float> x = left, y = left, z = left;
    std::vector<float> sL(kFrames), sR(kFrames), cL(kFrames), cR(kFrames);
    shared.runWith(x.data(), x.data(), sL.data(), sR.data());
    copies.runWith(y.data(), z.data(), cL.data(), cR.data());
    EXPECT_EQ(bits(sL), bits(cL));
    EXPECT_EQ(bits(sR), bits(cR));
    EXPECT_EQ(x, left) << "inputs are read, never written";
}

// No input array reads as silence.
TEST_F(Adapter, NoInputArrayIsSilence) {
    const std::vector<float> zeros(kFrames, 0.0f);
    for (const bool bypass : {false, true}) {
        SCOPED_TRACE(bypass ? "bypassed" : "processed");
        Effect missing(1.0f, bypass), silent(1.0f, bypass);
        std::vector<float> mL(kFrames, 5.0f), mR(kFrames, 5.0f);
        for (size_t pos = 0; pos < kFrames; pos += kBlock) {
            float* outs[2] = {mL.data() + pos, mR.data() + pos};
            missing.fx.processReplacing(nullptr, outs, kBlock);
        }
        silent.run(zeros, zeros);
        EXPECT_EQ(bits(mL), bits(silent.outL));
        EXPECT_EQ(bits(mR), bits(silent.outR));
        if (bypass) {
            EXPECT_EQ(mL, zeros);
        }
    }
}

// No output array: the call returns at once, leaving the effect as it was.
TEST_F(Adapter, NoOutputArrayDoesNothing) {
    Effect skipped(1.0f), fresh(1.0f);
    std::vector<float> a = left, b = right;
    float* ins[2] = {a.data(), b.data()};
    skipped.host.record = true;
    skipped.fx.processReplacing(ins, nullptr, kBlock);
    EXPECT_EQ(skipped.host.count(vst::hostop::GetTime), 0);
    skipped.run(left, right);
    fresh.run(left, right);
    EXPECT_EQ(bits(skipped.outL), bits(fresh.outL));
    EXPECT_EQ(bits(skipped.outR), bits(fresh.outR));
}

}  // namespace
