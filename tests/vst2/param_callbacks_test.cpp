// The record's set- and get-parameter callbacks and the nine parameters as
// the host sees them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "testhost/test_host.h"

namespace {

const std::vector<float> kDefaults = {1.0f, 0.0f, 0.85f, 0.95f, 0.60f, 0.46f, 0.33f, 1.0f, 0.0f};

std::vector<float> cells(testhost::Instance& fx) {
    std::vector<float> v;
    for (int32_t i = 0; i < 9; ++i) v.push_back(fx.getParameter(i));
    return v;
}

TEST(ParameterCallbacks, GetAnswersDefaultsAndZeroOutOfRange) {
    ASSERT_TRUE(testhost::pluginUnderTest().ok()) << testhost::pluginUnderTest().error();
    testhost::Instance fx(testhost::pluginUnderTest(), nullptr);
    ASSERT_TRUE(fx.ok());
    EXPECT_EQ(cells(fx), kDefaults);
    for (const int32_t index : {9, -1, 1000, std::numeric_limits<int32_t>::min()}) EXPECT_EQ(fx.getParameter(index), 0.0f);
}

TEST(ParameterCallbacks, SetClampsAndIgnoresWhatItCannotUse) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        int32_t index;
        float value;
        float stored;  // the cell at `index` afterwards, when in range
    };
    const Case cases[] = {
        {"inside", 3, 0.3f, 0.3f},
        {"above 1", 2, 1.5f, 1.0f},
        {"below 0", 2, -0.25f, 0.0f},
        {"infinity", 4, inf, 1.0f},
        {"minus infinity", 4, -inf, 0.0f},
        {"not a number", 2, NAN, 0.85f},
        {"index -1", -1, 0.5f, 0.0f},
        {"index 9", 9, 0.5f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testhost::Instance fx(testhost::pluginUnderTest(), nullptr);
        fx.setParameter(c.index, c.value);
        std::vector<float> expected = kDefaults;
        if (c.index >= 0 && c.index < 9) expected[static_cast<size_t>(c.index)] = c.stored;
        EXPECT_EQ(cells(fx), expected);
    }
}

TEST(ParameterCallbacks, NamesLabelsAndTextsAtTheDefaults) {
    testhost::Instance fx(testhost::pluginUnderTest(), nullptr);
    const char* names[] = {"Output", "Voice", "Possession", "Mix", "Throat", "Horde", "Crypt", "Rasp", "Bypass"};
    const char* labels[] = {"%", "", "%", "%", "%", "%", "%", "", ""};
    const char* texts[] = {"100", "The Abyss", "85", "95", "60", "46", "33", "On", "Off"};
    for (int32_t i = 0; i < 9; ++i) {
        EXPECT_EQ(fx.text(vst::op::GetParamName, i), names[i]);
        EXPECT_EQ(fx.text(vst::op::GetParamLabel, i), labels[i]) << names[i];
        EXPECT_EQ(fx.text(vst::op::GetParamDisplay, i), texts[i]) << names[i];
    }
}

// The value a host sets shows in the text the host reads back.
TEST(ParameterCallbacks, SetValuesShowInTheDisplayText) {
    struct Case {
        int32_t index;
        float value;
        const char* text;
    };
    const Case cases[] = {
        {1, 0.5f, "The Corruption"}, {1, 0.04f, "The Abyss"}, {1, 0.96f, "Frostmourne"}, {1, 1.0f / 11.0f, "Iron Tyrant"},
        {0, 0.5f, "50"},             {2, 0.004f, "0"},        {7, 0.49f, "Off"},         {8, 0.5f, "On"},
    };
    for (const Case& c : cases) {
        testhost::Instance fx(testhost::pluginUnderTest(), nullptr);
        fx.setParameter(c.index, c.value);
        EXPECT_EQ(fx.text(vst::op::GetParamDisplay, c.index), c.text) << c.index << " at " << c.value;
    }
}

}  // namespace
