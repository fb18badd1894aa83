// The loop's lookup and phase helpers on their own.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "dsp/engine_math.h"
#include "dsp/voice_engine.h"
#include "tests/dsp/engine_test_support.h"

namespace gravemaw {
namespace {

TEST(EngineMathTest, WrapPhaseCorrectsOnce) {
    struct Case {
        double x, wrapped;
    };
    const Case cases[] = {{0.0, 0.0},  {0.5, 0.5},   {0.999, 0.999}, {1.0, 0.0},
                          {1.25, 0.25}, {-0.25, 0.75}, {-1.0, 0.0},    {1.75, 0.75}};
    for (const Case& c : cases) {
        EXPECT_EQ(wrapPhase(c.x), c.wrapped) << c.x;
        EXPECT_EQ(wrapPhase(static_cast<float>(c.x)), static_cast<float>(c.wrapped)) << c.x;
    }
}

class TableTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(engine, nullptr); }
    std::unique_ptr<VoiceEngine> engine = test::preparedEngine(44100.0);
};

TEST_F(TableTest, SineAtInterpolatesAndWrapsAtOne) {
    const float* table = engine->sineTable;
    EXPECT_EQ(sineAt(table, 0.25f), table[1024]);
    EXPECT_EQ(sineAt(table, 1.0f), sineAt(table, 0.0f));  // a phase that rounded up to 1
    const float between = sineAt(table, (1024.0f + 0.5f) / 4096.0f);
    EXPECT_EQ(between, std::fmaf(0.5f, table[1025] - table[1024], table[1024]));
    EXPECT_NEAR(sineAt(table, 0.1f), std::sin(2.0 * 3.14159265358979323846 * 0.1), 1e-6);
}

TEST_F(TableTest, ShapeIsOddSaturatingAndSafeForEveryArgument) {
    const float* table = engine->shaperTable;
    EXPECT_EQ(shape(table, 0.0f), 0.0f);
    EXPECT_NEAR(shape(table, 0.5f), std::tanh(0.5f), 1e-6f);
    EXPECT_EQ(shape(table, -0.5f), -shape(table, 0.5f));
    const float flat = table[4095];
    const float inf = std::numeric_limits<float>::infinity();
    for (float x : {8.0f, 100.0f, 1e30f, inf}) {
        EXPECT_EQ(shape(table, x), flat) << x;
        EXPECT_EQ(shape(table, -x), -flat) << x;
    }
    // NaN picks the last segment as fminf would, never an index from NaN.
    EXPECT_EQ(std::fabs(shape(table, std::numeric_limits<float>::quiet_NaN())), flat);
}

// readInput(d) blends the samples n and n+1 behind the write position.
TEST_F(TableTest, ReadInputInterpolatesBehindTheWritePosition) {
    float* line = engine->inputLine.data();
    const uint32_t writeIndex = 5;
    line[4] = 1.0f;  // one sample back
    line[3] = 3.0f;  // two back
    line[kInputMask] = 8.0f;  // six back, across the wrap
    EXPECT_EQ(readInput(line, writeIndex, 1.0f), 1.0f);
    EXPECT_EQ(readInput(line, writeIndex, 1.5f), 2.0f);
    EXPECT_EQ(readInput(line, writeIndex, 2.0f), 3.0f);
    EXPECT_EQ(readInput(line, writeIndex, 5.75f), 6.0f);
}

}  // namespace
}  // namespace gravemaw
