// Parameter descriptors: the mappings between the host's 0..1 scale and plain
// values, and the value texts, including degenerate descriptors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "framework/param_info.h"

namespace {

using ovra::ParamInfo;
using ovra::ParamKind;

// Checks ParamInfo's conversions between the 0..1 scale and plain values, its value texts, and the
// descriptor that makeChoiceParameter builds. Small builders make the descriptors, tables pair
// each one with an input and an expected result, and loops feed the rows to toPlain, toNormalized
// or toText. Two more tests run a set of descriptors through out-of-range inputs and through a
// round trip. The choice rows get their descriptors from makeChoiceParameter, so a fault there
// also shows up in the mapping tables.
ParamInfo continuous(float lo, float hi, int32_t decimals = 2) {
    ParamInfo p;
    p.kind = ParamKind::Continuous;
    p.minValue = lo;
    p.maxValue = hi;
    p.decimals = decimals;
    return p;
}

ParamInfo skewed(float lo, float hi, float skew) {
    ParamInfo p = continuous(lo, hi);
    p.skew = skew;
    return p;
}

// The skew can be set along with the flag so that a row can show which of the two wins. On
// 20..20000 the mapping is 20 * 1000^n, so 0.5 gives 20 * 31.623 = 632.456.
ParamInfo logarithmic(float lo, float hi, float skew = 1.0f) {
    ParamInfo p = skewed(lo, hi, skew);
    p.logarithmic = true;
    return p;
}

ParamInfo integer(float lo, float hi) {
    ParamInfo p;
    p.kind = ParamKind::Integer;
    p.minValue = lo;
    p.maxValue = hi;
    return p;
}

ParamInfo toggle() {
    ParamInfo p;
    p.kind = ParamKind::Toggle;
    return p;
}

// Entries "e0", "e1", ...
ParamInfo choice(int n) {
    // The list has to be a named variable because makeChoiceParameter empties the one it is given.
    // With n = 0 it stays empty, which gives the descriptor without entries.
    std::vector<std::string> entries;
    for (int i = 0; i < n; ++i) entries.push_back("e" + std::to_string(i));
    return ovra::makeChoiceParameter("c", "C", entries, 0);
}

// One row serves both directions: for toPlain the input is normalized and the output plain, for
// toNormalized the other way round.
struct MapCase {
    const char* what;
    ParamInfo info;
    float in;
    float out;
    float tolerance;  // 0: exact
};

void expectMapped(const MapCase& c, float got) {
    SCOPED_TRACE(c.what);
    // Exact comparison is the normal case, so bounds and rounded values must come out to the last
    // bit. Only the logarithmic rows inside the range carry a tolerance.
    if (c.tolerance == 0.0f)
        EXPECT_EQ(got, c.out) << "in " << c.in;
    else
        EXPECT_NEAR(got, c.out, c.tolerance) << "in " << c.in;
}

TEST(ParamInfo, ToPlain) {
    // Integer 1..100 at 0.5 is 1 + 49.5 = 50.5, rounded to 51. With the skew applied it would be
    // about 71, and with the logarithm 10, so the row tells all three apart.
    ParamInfo intSkewLog = integer(1, 100);
    intSkewLog.skew = 2.0f;
    intSkewLog.logarithmic = true;
    // Halves round away from zero: 0.25 on 0..10 is 2.5 and gives 3, while on -10..0 it is -7.5
    // and gives -8. Skew 2 takes the square root of the position, so 0.25 becomes 0.5. A falling
    // range needs no special input: 10 + 0.25 * (0 - 10) = 7.5. The log flag takes effect only
    // with a lower bound above 0; on -10..100 the middle is the linear 45.
    const MapCase cases[] = {
        {"continuous 0..100", continuous(0, 100), 0.85f, 85.0f, 0},
        {"continuous 0..100 at 0", continuous(0, 100), 0.0f, 0.0f, 0},
        {"integer rounds half away from zero", integer(0, 10), 0.25f, 3.0f, 0},
        {"integer rounds down below half", integer(0, 10), 0.24f, 2.0f, 0},
        {"integer negative half", integer(-10, 0), 0.25f, -8.0f, 0},
        {"integer ignores skew and log", intSkewLog, 0.5f, 51.0f, 0},
        {"choice 12: 5.5 rounds up", choice(12), 0.5f, 6.0f, 0},
        {"choice 12: 10.45", choice(12), 0.95f, 10.0f, 0},
        {"choice 12 at 1", choice(12), 1.0f, 11.0f, 0},
        {"choice 2 at 0.5", choice(2), 0.5f, 1.0f, 0},
        {"choice with one entry", choice(1), 0.7f, 0.0f, 0},
        {"choice with no entries", choice(0), 0.7f, 0.0f, 0},
        {"toggle at 0.5", toggle(), 0.5f, 1.0f, 0},
        {"toggle at 0.49", toggle(), 0.49f, 0.0f, 0},
        {"equal bounds continuous", continuous(5, 5), 0.3f, 5.0f, 0},
        {"equal bounds integer", integer(5, 5), 0.3f, 5.0f, 0},
        {"falling range", continuous(10, 0), 0.25f, 7.5f, 0},
        {"logarithmic 20..20000", logarithmic(20, 20000), 0.5f, 632.456f, 0.01f},
        {"logarithmic at 0", logarithmic(20, 20000), 0.0f, 20.0f, 0},
        {"logarithmic at 1", logarithmic(20, 20000), 1.0f, 20000.0f, 0},
        {"logarithmic wins over skew", logarithmic(20, 20000, 2.0f), 0.5f, 632.456f, 0.01f},
        {"log flag with lower bound 0 is linear", logarithmic(0, 100), 0.5f, 50.0f, 0},
        {"log flag with negative bound is linear", logarithmic(-10, 100), 0.5f, 45.0f, 0},
        {"log flag with lower bound 0 follows skew", logarithmic(0, 100, 2.0f), 0.25f, 50.0f, 0},
        {"skew 2", skewed(0, 1, 2.0f), 0.25f, 0.5f, 0},
        {"skew 2 on 0..100", skewed(0, 100, 2.0f), 0.25f, 50.0f, 0},
    };
    for (const MapCase& c : cases) expectMapped(c, c.info.toPlain(c.in));
}

TEST(ParamInfo, ToNormalized) {
    // With the skew applied, 5 of 0..10 would give 0.5 squared = 0.25; the expected 0.5 shows that
    // it is ignored.
    ParamInfo intSkew = integer(0, 10);
    intSkew.skew = 2.0f;
    // Plain values clamp to the bounds, whichever bound is larger: on 10..0 a plain 20 counts as
    // 10 and gives 0. Integer and choice values are not rounded, so 2.5 of 0..10 stays 0.25, but a
    // toggle snaps to 0 or 1 at 0.5. Equal bounds, as with one choice entry, give 0 for any of the
    // inputs here, where dividing by the span would divide by zero.
    const MapCase cases[] = {
        {"continuous 0..100", continuous(0, 100), 85.0f, 0.85f, 0},
        {"continuous above the range", continuous(0, 100), 150.0f, 1.0f, 0},
        {"continuous below the range", continuous(0, 100), -5.0f, 0.0f, 0},
        {"choice 12 of 7", choice(12), 7.0f, 7.0f / 11.0f, 0},
        {"choice 12 is not rounded first", choice(12), 2.4f, 2.4f / 11.0f, 0},
        {"choice 12 above", choice(12), 15.0f, 1.0f, 0},
        {"choice 12 below", choice(12), -3.0f, 0.0f, 0},
        {"choice with one entry", choice(1), 0.0f, 0.0f, 0},
        {"choice with no entries", choice(0), 5.0f, 0.0f, 0},
        {"toggle 0.7", toggle(), 0.7f, 1.0f, 0},
        {"toggle 0.5", toggle(), 0.5f, 1.0f, 0},
        {"toggle 0.3", toggle(), 0.3f, 0.0f, 0},
        {"integer of 3", integer(0, 10), 3.0f, 0.3f, 0},
        {"integer is not rounded on the way in", integer(0, 10), 2.5f, 0.25f, 0},
        {"integer ignores skew", intSkew, 5.0f, 0.5f, 0},
        {"equal bounds at the bound", continuous(5, 5), 5.0f, 0.0f, 0},
        {"equal bounds elsewhere", continuous(5, 5), 7.0f, 0.0f, 0},
        {"equal bounds integer", integer(5, 5), 9.0f, 0.0f, 0},
        {"falling range top", continuous(10, 0), 10.0f, 0.0f, 0},
        {"falling range bottom", continuous(10, 0), 0.0f, 1.0f, 0},
        {"falling range inside", continuous(10, 0), 7.5f, 0.25f, 0},
        {"falling range above", continuous(10, 0), 20.0f, 0.0f, 0},
        {"falling range below", continuous(10, 0), -5.0f, 1.0f, 0},
        {"logarithmic middle", logarithmic(20, 20000), 632.46f, 0.5f, 1e-5f},
        {"logarithmic lower bound", logarithmic(20, 20000), 20.0f, 0.0f, 0},
        {"logarithmic upper bound", logarithmic(20, 20000), 20000.0f, 1.0f, 0},
        {"logarithmic below the range", logarithmic(20, 20000), 10.0f, 0.0f, 0},
        {"log flag with lower bound 0 is linear", logarithmic(0, 100), 50.0f, 0.5f, 0},
        {"skew 2", skewed(0, 1, 2.0f), 0.5f, 0.25f, 0},
    };
    for (const MapCase& c : cases) expectMapped(c, c.info.toNormalized(c.in));
}

// Out-of-range inputs on every kind of descriptor: normalized inputs clamp
// before mapping, and every plain value maps into 0..1.
TEST(ParamInfo, OutOfRangeInputsClampForEveryKind) {
    const ParamInfo descriptors[] = {continuous(0, 100), continuous(10, 0), skewed(0, 100, 3.0f),
                                     logarithmic(20, 20000), integer(-5, 5), toggle(), choice(12), choice(1)};
    const float inf = std::numeric_limits<float>::infinity();
    // The infinities matter most for the skewed and logarithmic descriptors, where clamping too
    // late could turn them into NaN.
    const float plains[] = {-inf, -1e30f, -1000.0f, -0.5f, 0.0f, 3.3f, 99.0f, 1e6f, inf};
    for (const ParamInfo& d : descriptors) {
        SCOPED_TRACE(static_cast<int>(d.kind));
        EXPECT_EQ(d.toPlain(1.7f), d.toPlain(1.0f));
        EXPECT_EQ(d.toPlain(-0.2f), d.toPlain(0.0f));
        for (float x : plains) {
            const float n = d.toNormalized(x);
            // Written as two comparisons joined by "and" so that a NaN fails as well, since both
            // comparisons are false for it.
            EXPECT_TRUE(n >= 0.0f && n <= 1.0f) << "plain " << x << " gave " << n;
        }
    }
}

// A continuous descriptor and its inverse agree up to float rounding.
TEST(ParamInfo, ContinuousMappingsAreInverse) {
    // Integer, choice and toggle are left out because their rounding loses the position. The
    // skewed -50..50 range shows that the power acts on the 0..1 position and not on the plain
    // value, which is negative in the lower half.
    const ParamInfo descriptors[] = {continuous(0, 100), continuous(10, 0), skewed(0, 1, 2.0f),
                                     skewed(-50, 50, 0.3f), logarithmic(20, 20000)};
    for (const ParamInfo& d : descriptors) {
        // Steps of 0.125 are exact in binary, so the loop reaches 1.0 itself and tests nine
        // positions, both ends included.
        for (float n = 0.0f; n <= 1.0f; n += 0.125f) EXPECT_NEAR(d.toNormalized(d.toPlain(n)), n, 1e-5f);
    }
}

TEST(ParamInfo, ToText) {
    struct TextCase {
        const char* what;
        ParamInfo info;
        float plain;
        std::string text;
    };
    // A text that rounds to zero must lose its minus sign: -0.4 without decimals is "0", but -0.6
    // is "-1". The row with 80 decimals would need 82 characters and is cut to 63, the "1." and 61
    // zeros. A choice rounds to the nearest index and then clamps, so 15 of 12 entries shows
    // "e11"; with no entries the text is empty.
    const TextCase cases[] = {
        {"decimals 0", continuous(0, 100, 0), 85.0f, "85"},
        {"fresh decimals 2", continuous(0, 100), 85.0f, "85.00"},
        {"three digits", continuous(0, 100, 0), 100.0f, "100"},
        {"negative keeps its sign", continuous(-20, 20, 1), -12.34f, "-12.3"},
        {"-0.001 rounds to 0.00", continuous(-1, 1), -0.001f, "0.00"},
        {"-0.4 rounds to 0", continuous(-1, 1, 0), -0.4f, "0"},
        {"-0.6 rounds to -1", continuous(-1, 1, 0), -0.6f, "-1"},
        {"negative zero", continuous(-1, 1, 0), -0.0f, "0"},
        {"negative zero with decimals", continuous(-1, 1), -0.0f, "0.00"},
        {"at most 63 characters", continuous(0, 2, 80), 1.0f, "1." + std::string(61, '0')},
        {"integer 2.5", integer(-10, 10), 2.5f, "3"},
        {"integer -2.5", integer(-10, 10), -2.5f, "-3"},
        {"integer 7.4", integer(-10, 10), 7.4f, "7"},
        {"choice above the list", choice(12), 15.0f, "e11"},
        {"choice below the list", choice(12), -3.0f, "e0"},
        {"choice 6.4", choice(12), 6.4f, "e6"},
        {"choice 6.5", choice(12), 6.5f, "e7"},
        {"choice with one entry", choice(1), 0.0f, "e0"},
        {"choice with one entry, out of range", choice(1), 3.0f, "e0"},
        {"choice with no entries", choice(0), 0.0f, ""},
        {"toggle 0.5", toggle(), 0.5f, "On"},
        {"toggle 0.49", toggle(), 0.49f, "Off"},
    };
    for (const TextCase& c : cases) EXPECT_EQ(c.info.toText(c.plain), c.text) << c.what;
}

TEST(ParamInfo, MakeChoiceParameterTakesTheListOver) {
    std::vector<std::string> entries = {"Low", "Mid", "High"};
    const ParamInfo p = ovra::makeChoiceParameter("band", "Band", entries, 1);
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(p.kind, ParamKind::Choice);
    EXPECT_EQ(p.id, "band");
    EXPECT_EQ(p.name, "Band");
    EXPECT_EQ(p.unit, "");
    EXPECT_EQ(p.choices, (std::vector<std::string>{"Low", "Mid", "High"}));
    EXPECT_EQ(p.minValue, 0.0f);
    EXPECT_EQ(p.maxValue, 2.0f);
    EXPECT_EQ(p.defaultValue, 1.0f);
    EXPECT_EQ(p.decimals, 2);
    EXPECT_EQ(p.skew, 1.0f);
    EXPECT_FALSE(p.logarithmic);
    EXPECT_TRUE(p.automatable);
    // Index 1 of 0..2 lies in the middle, so the index range and the normalized scale agree.
    EXPECT_EQ(p.toNormalized(p.defaultValue), 0.5f);

    struct Case {
        int entries;
        int32_t defaultIndex;
        float maxValue;
        float defaultValue;
    };
    // The default index is not checked against the list.
    for (const Case c : {Case{0, 0, 0.0f, 0.0f}, Case{1, 0, 0.0f, 0.0f}, Case{3, 7, 2.0f, 7.0f}, Case{3, -2, 2.0f, -2.0f}}) {
        // The upper bound is the last index but never below 0, so an empty list gives 0 and not
        // -1. A default of 7 with three entries stays 7 although the upper bound is 2.
        std::vector<std::string> list(static_cast<size_t>(c.entries), "x");
        const ParamInfo q = ovra::makeChoiceParameter("q", "Q", list, c.defaultIndex);
        EXPECT_EQ(q.maxValue, c.maxValue) << c.entries;
        EXPECT_EQ(q.defaultValue, c.defaultValue) << c.entries;
        EXPECT_EQ(q.choices.size(), static_cast<size_t>(c.entries));
    }
}

}  // namespace
