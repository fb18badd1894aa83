// Whole-engine properties of the per-sample loop: early exits, the voice
// change, bypass, the output limit, buffer sharing, the control-update grid,
// block-size independence, the delays of the lines, reset and bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "dsp/voice_character.h"
#include "dsp/voice_engine.h"
#include "tests/dsp/engine_test_support.h"

namespace gravemaw {
namespace {

using test::defaultParams;
using test::preparedEngine;
using test::render;
using test::Segment;
using test::Stereo;
using test::withVoice;

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

bool sameBits(const Stereo& a, const Stereo& b) {
    return sameBits(a.left, b.left) && sameBits(a.right, b.right);
}

// Full effect: every sample is the processed signal, echoes at full level.
EngineParams fullyWet(int32_t voice) {
    EngineParams p;
    p.possession = 1.0f;
    p.mix = 1.0f;
    p.throat = 0.5f;
    p.horde = 1.0f;
    p.crypt = 1.0f;
    p.voice = voice;
    return p;
}

class LoopTest : public ::testing::Test {
protected:
    void SetUp() override { test::TestSignal(12345).fill(inL, inR, kFrames); }

    static constexpr int32_t kFrames = 24000;
    std::vector<float> inL, inR;
};

TEST_F(LoopTest, NullOutputEndsTheCallWithoutAnyChange) {
    for (int nullSide = 0; nullSide < 2; ++nullSide) {
        auto a = preparedEngine(44100.0);
        auto b = preparedEngine(44100.0);
        const std::vector<Segment> params{{0, withVoice(defaultParams(), 1)}};
        render(*a, inL.data(), inR.data(), 1000, params, {128});
        render(*b, inL.data(), inR.data(), 1000, params, {128});

        // A call with one output missing, even one that carries a new voice.
        std::vector<float> sentinel(256, 7.0f);
        const EngineParams other = withVoice(fullyWet(9), 9);
        a->processEngine(inL.data(), inR.data(), nullSide == 0 ? nullptr : sentinel.data(),
                         nullSide == 0 ? sentinel.data() : nullptr, 256, other);
        EXPECT_EQ(sentinel, std::vector<float>(256, 7.0f));
        EXPECT_EQ(a->writeIndex, 1000u);
        EXPECT_EQ(a->currentVoice, 1);

        const Stereo ra = render(*a, inL.data() + 1000, inR.data() + 1000, 4000, params, {128});
        const Stereo rb = render(*b, inL.data() + 1000, inR.data() + 1000, 4000, params, {128});
        EXPECT_TRUE(sameBits(ra, rb)) << nullSide;
    }
}

TEST_F(LoopTest, EmptyBlockTakesTheVoiceAndItsTargets) {
    auto e = preparedEngine(44100.0);
    render(*e, inL.data(), inR.data(), 6000, {{0, defaultParams()}}, {256});
    e->resetEngine();

    EngineParams p = fullyWet(7);
    p.throat = 0.25f;
    p.horde = 0.125f;
    p.crypt = 0.75f;
    std::vector<float> sentinel(8, 7.0f);
    e->processEngine(inL.data(), inR.data(), sentinel.data(), sentinel.data(), 0, p);
    EXPECT_EQ(e->currentVoice, 7);
    EXPECT_EQ(e->smoothPossession, 1.0f);
    EXPECT_EQ(e->smoothMix, 1.0f);
    EXPECT_EQ(e->smoothThroat, 0.25f);
    EXPECT_EQ(e->smoothHorde, 0.125f);
    EXPECT_EQ(e->smoothCrypt, 0.75f);
    EXPECT_EQ(e->writeIndex, 0u);
    EXPECT_EQ(sentinel, std::vector<float>(8, 7.0f));
}

// A voice change empties the comb and the rasp stage at the start of its
// block, even an empty one, and does not snap the smoothed values.
TEST_F(LoopTest, VoiceChangeEmptiesCombAndRaspStage) {
    auto e = preparedEngine(44100.0);
    render(*e, inL.data(), inR.data(), 6000, {{0, defaultParams()}}, {256});
    ASSERT_NE(e->raspBand, 0.0f);
    ASSERT_NE(e->raspFilterS1, 0.0f);
    const float raspLevel = e->raspLevel;
    const float smoothed = e->smoothPossession;

    for (int32_t count : {0, -5}) {
        const EngineParams next = withVoice(fullyWet(0), count == 0 ? 3 : 0);
        std::vector<float> out(8, 7.0f);
        e->processEngine(inL.data(), inR.data(), out.data(), out.data(), count, next);
        EXPECT_EQ(e->currentVoice, next.voice);
        for (size_t i = 0; i < kCombLineSize; ++i) ASSERT_EQ(e->combLine[i], 0.0f) << i;
        const float stage[] = {e->raspLow,    e->raspBand,    e->raspPrev,    e->raspSmoothA,
                               e->raspSmoothB, e->raspFilterS1, e->raspFilterS2};
        for (float s : stage) EXPECT_EQ(s, 0.0f);
        EXPECT_EQ(e->raspLevel, raspLevel);
        EXPECT_EQ(e->smoothPossession, smoothed);
        EXPECT_EQ(out, std::vector<float>(8, 7.0f));
        // Dirty the comb again for the next round.
        render(*e, inL.data(), inR.data(), 3000, {{0, withVoice(defaultParams(), 1)}}, {256});
    }
}

TEST_F(LoopTest, VoiceIndexIsClamped) {
    const std::pair<int32_t, int32_t> cases[] = {
        {12, 11}, {-3, 0}, {1000, 11}, {std::numeric_limits<int32_t>::min(), 0}};
    for (const auto& [given, clamped] : cases) {
        auto a = preparedEngine(44100.0);
        auto b = preparedEngine(44100.0);
        const Stereo ra =
            render(*a, inL.data(), inR.data(), 4000, {{0, withVoice(defaultParams(), given)}}, {128});
        const Stereo rb =
            render(*b, inL.data(), inR.data(), 4000, {{0, withVoice(defaultParams(), clamped)}}, {128});
        EXPECT_TRUE(sameBits(ra, rb)) << given;
        EXPECT_EQ(a->currentVoice, clamped);
    }
}

// Bypass passes the input through bit for bit, unbounded, while everything
// behind it keeps running: switching it off continues without a cold start.
TEST_F(LoopTest, BypassPassesInputAndKeepsTheLinesRunning) {
    std::vector<float> loudL(inL), loudR(inR);
    for (size_t i = 0; i < loudL.size(); ++i) {
        loudL[i] *= 2.5f;
        loudR[i] *= -1.5f;
    }
    loudL[100] = 4.0f;
    loudR[200] = -3.0f;
    EngineParams bypassed = withVoice(defaultParams(), 11);
    bypassed.bypass = true;
    const EngineParams active = withVoice(defaultParams(), 11);

    struct Inputs {
        const float* left;
        const float* right;
    };
    const Inputs inputs[] = {{loudL.data(), loudR.data()}, {loudL.data(), nullptr}, {nullptr, nullptr}};
    for (const Inputs& in : inputs) {
        auto a = preparedEngine(44100.0);
        auto b = preparedEngine(44100.0);
        const Stereo ra = render(*a, in.left, in.right, kFrames, {{0, bypassed}, {12000, active}}, {100});
        const Stereo rb = render(*b, in.left, in.right, kFrames, {{0, active}}, {100});

        const std::vector<float> silence(kFrames, 0.0f);
        const std::vector<float>& expectL = in.left != nullptr ? loudL : silence;
        const std::vector<float>& expectR = in.right != nullptr ? loudR : expectL;
        EXPECT_EQ(std::memcmp(ra.left.data(), expectL.data(), 12000 * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(ra.right.data(), expectR.data(), 12000 * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(ra.left.data() + 12000, rb.left.data() + 12000, 12000 * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(ra.right.data() + 12000, rb.right.data() + 12000, 12000 * sizeof(float)), 0);
    }
}

// Full-scale square waves in, through every voice: with the processed signal
// at full level and with a trace of it only, the output stays within 0.995,
// and the nearly dry case shows that the limit is reached.
TEST_F(LoopTest, OutputIsLimitedAtFullScale) {
    std::vector<float> squareL(kFrames), squareR(kFrames);
    for (int32_t i = 0; i < kFrames; ++i) {
        squareL[i] = (i / 50) % 2 == 0 ? 1.0f : -1.0f;
        squareR[i] = (i / 73) % 2 == 0 ? -1.0f : 1.0f;
    }
    EngineParams nearlyDry = defaultParams();
    nearlyDry.possession = 0.05f;
    nearlyDry.mix = 0.05f;
    for (int32_t voice = 0; voice < kNumVoices; ++voice) {
        for (const EngineParams& p : {fullyWet(voice), withVoice(nearlyDry, voice)}) {
            auto e = preparedEngine(44100.0);
            const Stereo r = render(*e, squareL.data(), squareR.data(), kFrames, {{0, p}}, {256});
            float peak = 0.0f;
            for (int32_t i = 0; i < kFrames; ++i)
                peak = std::fmax(peak, std::fmax(std::fabs(r.left[i]), std::fabs(r.right[i])));
            EXPECT_LE(peak, 0.995f) << voice;
            if (p.possession < 0.1f) {
                EXPECT_EQ(peak, 0.995f) << voice;
            }
        }
    }
}

TEST_F(LoopTest, SharedAndInPlaceBuffers) {
    const EngineParams p = withVoice(defaultParams(), 3);
    auto reference = preparedEngine(44100.0);
    const Stereo separate = render(*reference, inL.data(), inR.data(), kFrames, {{0, p}}, {100});
    ASSERT_FALSE(sameBits(separate.left, separate.right));

    // One buffer for both outputs ends up holding the right channel.
    auto shared = preparedEngine(44100.0);
    std::vector<float> one(kFrames);
    {
        ovra::ScopedFlushToZero flushToZero;
        for (int32_t pos = 0; pos < kFrames; pos += 100)
            shared->processEngine(inL.data() + pos, inR.data() + pos, one.data() + pos, one.data() + pos, 100,
                                  p);
    }
    EXPECT_TRUE(sameBits(one, separate.right));

    // Outputs written over the inputs they came from.
    auto inPlace = preparedEngine(44100.0);
    std::vector<float> bufL(inL), bufR(inR);
    {
        ovra::ScopedFlushToZero flushToZero;
        for (int32_t pos = 0; pos < kFrames; pos += 100)
            inPlace->processEngine(bufL.data() + pos, bufR.data() + pos, bufL.data() + pos, bufR.data() + pos,
                                   100, p);
    }
    EXPECT_TRUE(sameBits(bufL, separate.left));
    EXPECT_TRUE(sameBits(bufR, separate.right));
}

// The smoothed values move only at samples whose write index is a multiple
// of 32, wherever the blocks begin, at any rate; a voice change adds one
// update at the first sample of its block.
TEST(ControlUpdateTest, RunsOnTheWriteIndexGrid) {
    for (double rate : {44100.0, 96000.0}) {
        auto e = preparedEngine(rate);
        ovra::ScopedFlushToZero flushToZero;
        std::vector<float> in(4096, 0.25f), out(4096);
        EngineParams p = withVoice(defaultParams(), 2);
        p.possession = 1.0f;
        e->processEngine(in.data(), in.data(), out.data(), out.data(), 1, p);
        ASSERT_EQ(e->smoothPossession, 1.0f);  // no fade-in
        p.possession = 0.0f;

        const float k = e->invRateRatio * 0.06f;
        float expected = 1.0f;
        const int32_t sizes[] = {1, 5, 31, 32, 33, 7, 64, 3, 100, 13, 2, 40, 1, 1, 29, 300};
        for (int round = 0; round < 3; ++round) {
            for (size_t b = 0; b < sizeof sizes / sizeof sizes[0]; ++b) {
                const uint32_t start = e->writeIndex;
                // One block per round changes the voice somewhere off the grid.
                const bool change = b == 6 + static_cast<size_t>(round);
                if (change) p.voice = (p.voice + 5) % kNumVoices;
                e->processEngine(in.data(), in.data(), out.data(), out.data(), sizes[b], p);
                int updates = change && start % 32u != 0u ? 1 : 0;
                for (uint32_t w = start; w < start + static_cast<uint32_t>(sizes[b]); ++w)
                    if (w % 32u == 0u) ++updates;
                for (int u = 0; u < updates; ++u) expected = std::fmaf(k, 0.0f - expected, expected);
                ASSERT_EQ(e->smoothPossession, expected) << rate << " block at " << start;
            }
        }
    }
}

// The first block after prepare or reset starts at its targets.
TEST(ControlUpdateTest, NoFadeInAfterPrepareOrReset) {
    for (bool viaReset : {false, true}) {
        auto e = preparedEngine(48000.0);
        ovra::ScopedFlushToZero flushToZero;
        std::vector<float> in(64, 0.5f), out(64);
        if (viaReset) {
            e->processEngine(in.data(), in.data(), out.data(), out.data(), 64, defaultParams());
            e->resetEngine();
        }
        EngineParams p = fullyWet(4);
        p.mix = 0.625f;
        e->processEngine(in.data(), in.data(), out.data(), out.data(), 40, p);
        EXPECT_EQ(e->smoothPossession, 1.0f);
        EXPECT_EQ(e->smoothMix, 0.625f);
        EXPECT_EQ(e->smoothHorde, 1.0f);
        EXPECT_EQ(e->smoothCrypt, 1.0f);
    }
}

// With a constant voice the output does not depend on how the input is cut
// into blocks (parameters change at the same sample in every cut).
TEST_F(LoopTest, OutputIsIndependentOfBlockSize) {
    EngineParams later = defaultParams();
    later.possession = 0.4f;
    later.horde = 0.9f;
    later.rasp = false;
    for (int32_t voice = 0; voice < kNumVoices; ++voice) {
        const std::vector<Segment> params{{0, withVoice(defaultParams(), voice)},
                                          {10000, withVoice(later, voice)}};
        auto reference = preparedEngine(44100.0);
        const Stereo expected = render(*reference, inL.data(), inR.data(), kFrames, params, {1});
        for (int32_t size : {7, 128, 4096}) {
            auto e = preparedEngine(44100.0);
            EXPECT_TRUE(sameBits(render(*e, inL.data(), inR.data(), kFrames, params, {size}), expected))
                << "voice " << voice << " block " << size;
        }
    }
}

// Index of the first sample whose magnitude exceeds 0, or -1.
int32_t firstNonZero(const std::vector<float>& x, size_t from = 0) {
    for (size_t i = from; i < x.size(); ++i)
        if (x[i] != 0.0f) return static_cast<int32_t>(i);
    return -1;
}

// Delays, shown with a single value placed in a line's past while the input
// stays silent: the signal path is exactly zero until a read reaches it.
struct DelayCase {
    double rate;
    int32_t tapL, tapR, tapFar;  // crypt taps in samples
};

class CryptDelayTest : public ::testing::TestWithParam<DelayCase> {};

TEST_P(CryptDelayTest, TapsReadTheirDelaysScaledByTheRate) {
    const DelayCase c = GetParam();
    auto e = preparedEngine(c.rate);
    e->cryptLine[kCryptMask] = 0.5f;  // one sample before the first write
    const int32_t frames = c.tapL + c.tapR;
    const Stereo r = render(*e, nullptr, nullptr, frames, {{0, fullyWet(5)}}, {256});

    // Left hears the near tap first; its own echo comes back tapL later.
    EXPECT_EQ(firstNonZero(r.left), c.tapL - 1);
    EXPECT_EQ(firstNonZero(r.left, static_cast<size_t>(c.tapL)), 2 * c.tapL - 1);
    // Right hears its own tap, then the far tap, both before any echo.
    EXPECT_EQ(firstNonZero(r.right), c.tapR - 1);
    EXPECT_EQ(firstNonZero(r.right, static_cast<size_t>(c.tapR)), c.tapFar - 1);
    EXPECT_EQ(firstNonZero(r.right, static_cast<size_t>(c.tapFar)), c.tapL + c.tapR - 1);
    EXPECT_EQ(r.right[c.tapR - 1], 0.5f * 0.63f);
    EXPECT_EQ(r.right[c.tapFar - 1], 0.5f * 0.42f);
}

INSTANTIATE_TEST_SUITE_P(Rates, CryptDelayTest,
                         ::testing::Values(DelayCase{44100.0, 7297, 11003, 17431},
                                           DelayCase{88200.0, 14594, 22006, 34862},
                                           DelayCase{96000.0, 15884, 23952, 37945}));

struct CombCase {
    int32_t voice;
    double rate;
    int32_t delay;
};

class CombDelayTest : public ::testing::TestWithParam<CombCase> {};

TEST_P(CombDelayTest, CombReadsItsRoundedDelay) {
    const CombCase c = GetParam();
    auto e = preparedEngine(c.rate);
    float out[1];
    e->processEngine(nullptr, nullptr, out, out, 0, fullyWet(c.voice));  // takes the voice, empties the comb
    e->combLine[kCombMask] = 0.5f;
    const Stereo r = render(*e, nullptr, nullptr, 2 * c.delay + 8, {{0, fullyWet(c.voice)}}, {64});
    EXPECT_EQ(firstNonZero(r.left), c.delay - 1);
    EXPECT_EQ(firstNonZero(r.right), c.delay - 1);
}

// combDelay * rateRatio + 0.5, truncated: 97, 337 and 119 samples at 44100 Hz.
INSTANTIATE_TEST_SUITE_P(Voices, CombDelayTest,
                         ::testing::Values(CombCase{1, 44100.0, 97}, CombCase{7, 44100.0, 337},
                                           CombCase{11, 44100.0, 119}, CombCase{2, 44100.0, 232},
                                           CombCase{1, 96000.0, 211}, CombCase{7, 96000.0, 734},
                                           CombCase{11, 96000.0, 259}, CombCase{2, 88200.0, 464}));

// The sweeping taps. Voice 9's delay grows from 14800 by 2 samples per sample
// (the input backwards), voice 11's far tap from 87100 by half a sample per
// sample; at 88200 Hz every delay doubles.
struct SweepCase {
    int32_t voice;
    double rate;
    int32_t depth;  // how far in the past the value sits
    int32_t heard;  // first output sample that carries it
};

class SweepDelayTest : public ::testing::TestWithParam<SweepCase> {};

TEST_P(SweepDelayTest, SweepingTapReachesThePast) {
    const SweepCase c = GetParam();
    auto e = preparedEngine(c.rate);
    e->inputLine[(0u - static_cast<uint32_t>(c.depth)) & kInputMask] = 0.5f;
    const Stereo r = render(*e, nullptr, nullptr, c.heard + 64, {{0, fullyWet(c.voice)}}, {256});
    EXPECT_EQ(firstNonZero(r.left), c.heard);
    EXPECT_EQ(firstNonZero(r.right), c.heard);
}

INSTANTIATE_TEST_SUITE_P(
    Voices, SweepDelayTest,
    ::testing::Values(SweepCase{9, 44100.0, 14800 + 300, 300}, SweepCase{9, 44100.0, 14800 + 7000, 7000},
                      SweepCase{9, 88200.0, 29600 + 300, 300}, SweepCase{11, 44100.0, 87100 - 2000, 3999},
                      SweepCase{11, 88200.0, 174200 - 2000, 3999}));

// Reset (and a fresh prepare after another rate) followed by the same input
// reproduces the first render exactly, through every voice.
TEST_F(LoopTest, ResetReproducesTheFirstRender) {
    std::vector<Segment> schedule;
    for (int32_t voice = 0; voice < kNumVoices; ++voice) {
        EngineParams p = withVoice(voice % 2 == 0 ? defaultParams() : fullyWet(voice), voice);
        p.rasp = voice % 4 != 0;
        schedule.push_back({voice * 2000, p});
    }
    auto e = preparedEngine(48000.0);
    const Stereo first = render(*e, inL.data(), inR.data(), kFrames, schedule, {100, 33, 256});
    e->resetEngine();
    EXPECT_TRUE(sameBits(render(*e, inL.data(), inR.data(), kFrames, schedule, {100, 33, 256}), first));

    auto other = preparedEngine(96000.0);
    render(*other, inL.data(), inR.data(), kFrames, schedule, {512});
    ASSERT_TRUE(other->prepareEngine(48000.0));
    EXPECT_TRUE(sameBits(render(*other, inL.data(), inR.data(), kFrames, schedule, {100, 33, 256}), first));
}

// NaN, infinities and finite samples near the float maximum, on one channel or
// both, never reach the output or the lines' future as anything but finite.
TEST_F(LoopTest, NonFiniteAndHugeInputLeaveTheOutputFinite) {
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), 1.8e38f, -1.8e38f,
                         std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(), 1.8e38f};
    std::vector<float> burstL(inL), burstR(inR);
    for (int32_t i = 3000; i < 3400; ++i) {
        burstL[i] = bad[i % 8];
        burstR[i] = i < 3200 ? bad[(i / 3) % 8] : inR[i];
    }
    for (int32_t voice = 0; voice < kNumVoices; ++voice) {
        const float* const rights[] = {burstR.data(), nullptr};
        for (const float* right : rights) {
            auto e = preparedEngine(44100.0);
            const Stereo r =
                render(*e, burstL.data(), right, kFrames, {{0, withVoice(defaultParams(), voice)}}, {128});
            for (int32_t i = 0; i < kFrames; ++i) {
                ASSERT_TRUE(std::isfinite(r.left[i]) && std::isfinite(r.right[i]))
                    << "voice " << voice << " at " << i;
            }
            EXPECT_NE(firstNonZero(r.left, 20000), -1) << voice;
        }
    }
}

// The rasp layer belongs to voice 0 and needs Possession above 25 %; its
// level glides from on to off over a few hundred samples.
TEST_F(LoopTest, RaspSwitchActsOnlyOnVoiceZeroAbovePossessionQuarter) {
    struct Case {
        int32_t voice;
        float possession;
        bool audible;
    };
    const Case cases[] = {{0, 0.85f, true}, {0, 0.25f, false}, {0, 0.1f, false}, {5, 0.85f, false}};
    for (const Case& c : cases) {
        EngineParams on = withVoice(defaultParams(), c.voice);
        on.possession = c.possession;
        EngineParams off = on;
        off.rasp = false;
        auto a = preparedEngine(44100.0);
        auto b = preparedEngine(44100.0);
        const Stereo ra = render(*a, inL.data(), inR.data(), 8000, {{0, on}}, {128});
        const Stereo rb = render(*b, inL.data(), inR.data(), 8000, {{0, off}}, {128});
        EXPECT_EQ(!sameBits(ra, rb), c.audible) << c.voice << " " << c.possession;
        if (c.voice == 0) {
            EXPECT_LT(b->raspLevel, 1e-6f);
        }
    }
    auto e = preparedEngine(44100.0);
    EngineParams off = defaultParams();
    off.rasp = false;
    render(*e, inL.data(), inR.data(), 333, {{0, off}}, {333});
    EXPECT_NEAR(e->raspLevel, std::exp(-1.0f), 0.01f);  // one time constant
}

// The sweep counters run under every voice, so voices 9 and 11 pick them up
// where they stand.
TEST_F(LoopTest, VoiceChangesKeepTheSweepCounters) {
    auto a = preparedEngine(44100.0);
    auto b = preparedEngine(44100.0);
    render(*a, inL.data(), inR.data(), 12000,
           {{0, withVoice(defaultParams(), 9)}, {5000, withVoice(defaultParams(), 11)},
            {8000, withVoice(defaultParams(), 9)}},
           {256});
    render(*b, inL.data(), inR.data(), 12000, {{0, withVoice(defaultParams(), 9)}}, {256});
    EXPECT_EQ(a->sweepCountA, b->sweepCountA);
    EXPECT_EQ(a->sweepCountB, b->sweepCountB);
    EXPECT_EQ(a->sweepCountA, 12000.0f - 7700.0f);
}

}  // namespace
}  // namespace gravemaw
