// Preparation and reset of the engine: rate ratio, tables, band-pass
// coefficients, line storage, the cleared state and allocation failure.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "dsp/voice_engine.h"
#include "tests/dsp/engine_test_support.h"

// The engine's lines get their storage from calloc; the test binary is linked
// with --wrap=calloc so that a test can count those calls or make them fail.
namespace {
// Runs on across all tests and is not reset, so a test works with differences from a value it read
// just before.
int gCallocCalls = 0;
int gCallocFailFrom = -1;  // calls from this number on fail; -1: none
}  // namespace

// With --wrap=calloc the linker sends calls to calloc to __wrap_calloc and resolves __real_calloc
// to the library's own function. Both need C linkage so that the names match exactly.
extern "C" void* __real_calloc(size_t count, size_t size);
extern "C" void* __wrap_calloc(size_t count, size_t size) {
    // The number of this call, from 0; failed calls are counted too.
    const int call = gCallocCalls++;
    // With gCallocFailFrom at 11, call 10 still gets its memory, while 11 and all later ones
    // return null until the variable is negative again.
    if (gCallocFailFrom >= 0 && call >= gCallocFailFrom) return nullptr;
    return __real_calloc(count, size);
}

namespace gravemaw {
namespace {

using test::defaultParams;
using test::preparedEngine;

constexpr double kPi = 3.14159265358979323846;

// Compares by value, so -0.0f passes and NaN does not. A length of 0 gives true without touching
// p, which lets callers pass an empty line.
bool allZero(const float* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0.0f) return false;
    return true;
}

// Runs a second of audio so that every line, filter and phase holds something.
void dirty(VoiceEngine& e) {
    std::vector<float> inL, inR;
    test::TestSignal(7).fill(inL, inR, 44100);
    // The length is 44100 samples whatever the engine's rate, so at 48000 Hz it covers about 0.92
    // s.
    test::render(e, inL.data(), inR.data(), 44100, {{0, defaultParams()}}, {512});
}

// The ratios are compared for exact equality, so each literal has to name the very float the
// engine stores.
struct RateCase {
    double sampleRate;
    float rateRatio;
    float invRateRatio;
};

class RateRatioTest : public ::testing::TestWithParam<RateCase> {};

// The ratio is the clamped rate over 44100: 22049.9 is raised to 22050, which gives 0.5 and the
// inverse 2.
TEST_P(RateRatioTest, ClampsTheRateAndKeepsItsInverse) {
    const RateCase c = GetParam();
    auto e = preparedEngine(c.sampleRate);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->rateRatio, c.rateRatio);
    EXPECT_EQ(e->invRateRatio, c.invRateRatio);
}

constexpr float kMaxRatio = 4.353741645812988f;  // 192000 / 44100
INSTANTIATE_TEST_SUITE_P(
    Rates, RateRatioTest,
    ::testing::Values(RateCase{44100.0, 1.0f, 1.0f},
                      RateCase{48000.0, 1.088435411453247f, 0.918749988079071f},
                      RateCase{96000.0, 2.176870822906494f, 0.4593749940395355f},
                      RateCase{88200.0, 2.0f, 0.5f}, RateCase{22050.0, 0.5f, 2.0f},
                      RateCase{22049.9, 0.5f, 2.0f}, RateCase{10000.0, 0.5f, 2.0f}, RateCase{0.0, 0.5f, 2.0f},
                      RateCase{-48000.0, 0.5f, 2.0f},
                      RateCase{-std::numeric_limits<double>::infinity(), 0.5f, 2.0f},
                      RateCase{192000.0, kMaxRatio, 0.22968749701976776f},
                      RateCase{200000.0, kMaxRatio, 0.22968749701976776f},
                      RateCase{std::numeric_limits<double>::infinity(), kMaxRatio, 0.22968749701976776f},
                      // A rate that is not a number counts as the default.
                      RateCase{std::numeric_limits<double>::quiet_NaN(), 1.0f, 1.0f}));

TEST(PrepareTest, TablesHoldOneSineCycleAndTheTanhCurve) {
    auto e = preparedEngine(44100.0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->sineTable[0], 0.0f);
    // A cycle spans 4096 steps, so the peak sits at a quarter, 1024, and the trough at 3072. Entry
    // 4096 closes the cycle one past its last step.
    EXPECT_NEAR(e->sineTable[1024], 1.0f, 6e-8f);
    EXPECT_NEAR(e->sineTable[2048], 0.0f, 1e-6f);
    EXPECT_NEAR(e->sineTable[3072], -1.0f, 6e-8f);
    EXPECT_NEAR(e->sineTable[4096], 0.0f, 1e-6f);
    EXPECT_EQ(e->shaperTable[0], 0.0f);
    // Entry i holds tanh(i / 512): 4096 / 512 = 8 and 512 / 512 = 1.
    EXPECT_EQ(e->shaperTable[4096], std::tanh(8.0f));
    EXPECT_EQ(e->shaperTable[512], std::tanh(1.0f));
    for (int i = 0; i < kTableSize; ++i) {
        ASSERT_NEAR(e->sineTable[i], std::sin(2.0 * kPi * i / 4096.0), 1e-6) << i;
        // Reading i + 1 stays in bounds because the table has kTableSize + 1 entries. Equality
        // must be allowed: near tanh(8) the curve rises by less than the spacing of floats, so
        // neighbours can coincide.
        ASSERT_LE(e->shaperTable[i], e->shaperTable[i + 1]) << i;
    }
}

// The 3600 Hz band-pass against the textbook formula in double precision.
TEST(PrepareTest, BandPassCoefficientsAtTheClampedRate) {
    for (double rate : {44100.0, 96000.0, 192000.0}) {
        auto e = preparedEngine(rate);
        ASSERT_NE(e, nullptr);
        // These rates lie within the limits, so the raw rate can be used. At 44100 Hz, w is about
        // 0.513 and alpha about 0.273, giving roughly 0.214 for bandB0, 0.572 for bandA2 and 1.369
        // for bandA1.
        const double w = 2.0 * kPi * 3600.0 / rate;
        const double alpha = std::sin(w) / 1.8;
        EXPECT_NEAR(e->bandB0, alpha / (1.0 + alpha), 1e-6) << rate;
        EXPECT_NEAR(e->bandA2, (1.0 - alpha) / (1.0 + alpha), 1e-6) << rate;
        // bandA1 is expected with a positive cosine term, the opposite sign to the usual
        // denominator coefficient; code using it must account for that.
        EXPECT_NEAR(e->bandA1, 2.0 * std::cos(w) / (1.0 + alpha), 1e-6) << rate;
    }
}

// Below 22050 Hz and above 192000 Hz every prepared constant is that of the
// nearest limit.
TEST(PrepareTest, RatesBeyondTheLimitsPrepareAsTheLimits) {
    const std::pair<double, double> pairs[] = {{10000.0, 22050.0}, {200000.0, 192000.0}};
    for (const auto& [beyond, limit] : pairs) {
        auto a = preparedEngine(beyond);
        auto b = preparedEngine(limit);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        // Exact equality holds only if the constants are derived from the clamped rate and not
        // from the one passed in.
        EXPECT_EQ(a->rateRatio, b->rateRatio) << beyond;
        EXPECT_EQ(a->invRateRatio, b->invRateRatio) << beyond;
        EXPECT_EQ(a->bandA1, b->bandA1) << beyond;
        EXPECT_EQ(a->bandB0, b->bandB0) << beyond;
        EXPECT_EQ(a->bandA2, b->bandA2) << beyond;
        EXPECT_EQ(std::memcmp(a->sineTable, b->sineTable, sizeof a->sineTable), 0);
        EXPECT_EQ(std::memcmp(a->shaperTable, b->shaperTable, sizeof a->shaperTable), 0);
    }
}

TEST(PrepareTest, SecondPrepareReusesTheLinesAndClearsThem) {
    auto e = preparedEngine(44100.0);
    ASSERT_NE(e, nullptr);
    const float* inputStorage = e->inputLine.data();
    const float* cryptStorage = e->cryptLine.data();
    dirty(*e);
    // Without these two checks the zero checks after the second prepare could pass on lines that
    // were never written.
    ASSERT_FALSE(allZero(e->inputLine.data(), e->inputLine.size()));
    ASSERT_FALSE(allZero(e->cryptLine.data(), e->cryptLine.size()));

    // Read after the render, so that only calls made by the second prepare count.
    const int callsBefore = gCallocCalls;
    // A different rate shows that the line sizes do not depend on it: the storage from 44100 Hz
    // serves 96000 Hz unchanged.
    ASSERT_TRUE(e->prepareEngine(96000.0));
    EXPECT_EQ(gCallocCalls, callsBefore);
    EXPECT_EQ(e->inputLine.data(), inputStorage);
    EXPECT_EQ(e->cryptLine.data(), cryptStorage);
    // Both sizes are powers of two, 2^19 and 2^17, so an index can be wrapped with a mask.
    EXPECT_EQ(e->inputLine.size(), 524288u);
    EXPECT_EQ(e->cryptLine.size(), 131072u);
    EXPECT_TRUE(allZero(e->inputLine.data(), e->inputLine.size()));
    EXPECT_TRUE(allZero(e->cryptLine.data(), e->cryptLine.size()));
    EXPECT_TRUE(allZero(e->combLine, kCombLineSize));
    EXPECT_EQ(e->currentVoice, -1);
}

// The values construction and reset leave behind.
void expectCleared(const VoiceEngine& e) {
    EXPECT_EQ(e.writeIndex, 0u);
    EXPECT_EQ(e.currentVoice, -1);
    EXPECT_EQ(e.headPhase1, 0.0);
    // The three phases start spread over the cycle, and are compared as doubles: a value that went
    // through float would fail.
    EXPECT_EQ(e.headPhase2, 0.33);
    EXPECT_EQ(e.headPhase3, 0.66);
    EXPECT_EQ(e.raspLevel, 1.0f);
    const double doubles[] = {e.headStep1, e.headStep2, e.headStep3, e.lfoPhaseA,   e.lfoPhaseB,
                              e.wobblePhaseA, e.wobblePhaseB, e.growlPhase};
    for (double d : doubles) EXPECT_EQ(d, 0.0);
    const float floats[] = {e.smoothPossession, e.smoothMix,   e.smoothThroat, e.smoothHorde,  e.smoothCrypt,
                            e.throatLowA,       e.throatLowB,  e.envelope,     e.inputLow,     e.cryptSmooth1,
                            e.cryptSmooth2,     e.raspLow,     e.raspBand,     e.raspPrev,     e.raspSmoothA,
                            e.raspSmoothB,      e.raspFilterS1, e.raspFilterS2, e.sweepCountA, e.sweepCountB};
    // The printed index is the position in the list above; 5, for example, means throatLowA.
    for (size_t i = 0; i < sizeof floats / sizeof floats[0]; ++i) EXPECT_EQ(floats[i], 0.0f) << i;
    EXPECT_TRUE(allZero(e.combLine, kCombLineSize));
    EXPECT_TRUE(allZero(e.inputLine.data(), e.inputLine.size()));
    EXPECT_TRUE(allZero(e.cryptLine.data(), e.cryptLine.size()));
}

TEST(ResetTest, ClearsTheSignalStateAndKeepsTheConstants) {
    auto e = preparedEngine(48000.0);
    ASSERT_NE(e, nullptr);
    dirty(*e);
    // Copies including the extra last entry, so that the memcmp over the whole table below stays
    // within the vectors.
    std::vector<float> sine(e->sineTable, e->sineTable + kTableSize + 1);
    std::vector<float> shaper(e->shaperTable, e->shaperTable + kTableSize + 1);
    const float constants[] = {e->rateRatio, e->invRateRatio, e->bandA1, e->bandB0, e->bandA2};

    e->resetEngine();
    expectCleared(*e);
    EXPECT_EQ(e->inputLine.size(), 524288u);
    EXPECT_EQ(e->cryptLine.size(), 131072u);
    EXPECT_EQ(std::memcmp(sine.data(), e->sineTable, sizeof e->sineTable), 0);
    EXPECT_EQ(std::memcmp(shaper.data(), e->shaperTable, sizeof e->shaperTable), 0);
    const float after[] = {e->rateRatio, e->invRateRatio, e->bandA1, e->bandB0, e->bandA2};
    EXPECT_EQ(std::memcmp(constants, after, sizeof after), 0);
}

TEST(ResetTest, ConstructedEngineIsClearedUnpreparedAndInert) {
    VoiceEngine e;
    expectCleared(e);
    EXPECT_FALSE(e.isPrepared());
    EXPECT_EQ(e.rateRatio, 1.0f);
    // Until the first prepare the two ratios are not inverses of each other.
    EXPECT_EQ(e.invRateRatio, 0.0f);
    EXPECT_EQ(e.bandA1, 0.0f);
    EXPECT_TRUE(allZero(e.sineTable, kTableSize + 1));
    EXPECT_TRUE(allZero(e.shaperTable, kTableSize + 1));

    // Resetting an engine without storage must work and must not allocate any.
    e.resetEngine();
    EXPECT_TRUE(e.inputLine.empty());
    EXPECT_TRUE(e.cryptLine.empty());

    // The value 7 marks the outputs, so that even writing silence would show up as a change.
    std::vector<float> in(64, 0.5f), outL(64, 7.0f), outR(64, 7.0f);
    e.processEngine(in.data(), in.data(), outL.data(), outR.data(), 64, defaultParams());
    EXPECT_EQ(outL, std::vector<float>(64, 7.0f));
    EXPECT_EQ(outR, std::vector<float>(64, 7.0f));
    // The unprepared call did not take the voice from its parameters either.
    EXPECT_EQ(e.currentVoice, -1);
}

// Either line failing leaves the engine unprepared with no storage at all, so
// the caller can answer with silence and try again later.
TEST(PrepareTest, AllocationFailureLeavesTheEngineUnprepared) {
    for (int failingLine = 0; failingLine < 2; ++failingLine) {
        VoiceEngine e;
        // Read after the engine is constructed, so the offset counts from prepare's first calloc.
        // With 0 the first call fails; with 1 the first succeeds and the second fails, so storage
        // already obtained has to be given up again.
        gCallocFailFrom = gCallocCalls + failingLine;
        const bool prepared = e.prepareEngine(44100.0);
        // Switched off before any check runs, so that later allocations, including the test
        // framework's, do not fail.
        gCallocFailFrom = -1;
        EXPECT_FALSE(prepared) << failingLine;
        EXPECT_FALSE(e.isPrepared());
        EXPECT_TRUE(e.inputLine.empty());
        EXPECT_TRUE(e.cryptLine.empty());
        EXPECT_EQ(e.inputLine.data(), nullptr);

        std::vector<float> out(32, 7.0f);
        e.processEngine(nullptr, nullptr, out.data(), out.data(), 32, defaultParams());
        EXPECT_EQ(out, std::vector<float>(32, 7.0f));

        // The retry uses the same engine object, which shows that a failed prepare leaves nothing
        // behind that blocks the next one.
        ASSERT_TRUE(e.prepareEngine(44100.0));
        EXPECT_TRUE(e.isPrepared());
    }
}

}  // namespace
}  // namespace gravemaw
