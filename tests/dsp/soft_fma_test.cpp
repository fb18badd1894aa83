// The inline fused multiply-add that replaces libm's on the baselines without
// the instruction, against libm itself: random operands of every size, and
// the cases that break a naive double-precision version (sums exactly halfway
// between two floats, decided by a far smaller third operand), cancellation,
// subnormal and overflowing results, signed zeros, infinities and NaN. Both
// with subnormals kept and in the block frame's flush-to-zero mode, which is
// the mode the engine runs in. It runs on every target, whatever the loop
// uses there.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "dsp/fused_multiply_add.h"
#include "framework/fp_control.h"

namespace gravemaw {
namespace {

// Called through pointers, so that the compiler folds nothing at compile time
// (it would fold without flush-to-zero) and libm really runs.
float (*volatile libmFmaf)(float, float, float) = ::fmaf;
double (*volatile libmFma)(double, double, double) = ::fma;
float (*volatile softFmafCall)(float, float, float) = fused::softFmaf;
double (*volatile softFmaCall)(double, double, double) = fused::softFma;

uint32_t bitsOf(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}
uint64_t bitsOf(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}
float floatOf(uint32_t b) {
    float x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

struct Rng {
    uint64_t s;
    uint32_t next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(s >> 32);
    }
    // Sign, exponent in [lo, hi] (biased), random significand.
    float withExponent(uint32_t lo, uint32_t hi) {
        const uint32_t e = lo + next() % (hi - lo + 1u);
        return floatOf((next() & 0x80000000u) | (e << 23) | (next() & 0x7FFFFFu));
    }
};

struct Triple {
    float a, b, c;
};

// Same bits, or both NaN (which NaN comes out is the processor's choice).
int countMismatches(const std::vector<Triple>& cases, std::string* first) {
    int bad = 0;
    for (const Triple& t : cases) {
        const float want = libmFmaf(t.a, t.b, t.c);
        const float got = softFmafCall(t.a, t.b, t.c);
        if (bitsOf(want) == bitsOf(got) || (std::isnan(want) && std::isnan(got))) continue;
        if (bad++ == 0) {
            char line[200];
            std::snprintf(line, sizeof line, "fmaf(%a, %a, %a): libm %a, inline %a", static_cast<double>(t.a),
                          static_cast<double>(t.b), static_cast<double>(t.c), static_cast<double>(want),
                          static_cast<double>(got));
            *first = line;
        }
    }
    return bad;
}

std::vector<Triple> randomCases(uint64_t seed) {
    Rng rng{seed};
    std::vector<Triple> v;
    for (int i = 0; i < 20000; ++i) {
        // Any bit pattern at all, NaN and infinity included.
        v.push_back({floatOf(rng.next()), floatOf(rng.next()), floatOf(rng.next())});
        // Audio-sized values.
        v.push_back({rng.withExponent(100, 130), rng.withExponent(100, 130), rng.withExponent(90, 135)});
        // c close to -a*b: the leading bits cancel.
        const float a = rng.withExponent(110, 140), b = rng.withExponent(110, 140);
        const float ab = a * b;
        const uint32_t nudge = rng.next() % 5u;
        v.push_back({a, b, -floatOf(bitsOf(ab) + nudge - 2u)});
        // Products around and below the smallest normal float, c as small.
        v.push_back({rng.withExponent(40, 80), rng.withExponent(40, 80), rng.withExponent(0, 4)});
        v.push_back({rng.withExponent(50, 70), rng.withExponent(50, 70), floatOf(rng.next() & 0x807FFFFFu)});
        // Products near overflow.
        v.push_back({rng.withExponent(190, 254), rng.withExponent(190, 254), rng.withExponent(200, 254)});
    }
    return v;
}

// a*b exactly halfway between two floats (a and b of 13 significant bits each,
// the low bit set), c zero or far smaller, of either sign: only a sum that
// keeps c's sticky information rounds these right. The same again with the
// product scaled into the subnormal range, where the halfway point is at a
// lower bit.
std::vector<Triple> halfwayCases() {
    Rng rng{0xA11CEu};
    std::vector<Triple> v;
    for (int i = 0; i < 4000; ++i) {
        const float a = 1.0f + static_cast<float>((rng.next() & 0xFFFu) | 1u) * 0x1p-12f;
        const float b = 1.0f + static_cast<float>((rng.next() & 0xFFFu) | 1u) * 0x1p-12f;
        const int k = 25 + static_cast<int>(rng.next() % 100u);
        const float tiny = std::ldexp(1.0f, -k);
        for (float c : {0.0f, -0.0f, tiny, -tiny, std::ldexp(1.0f, -149), -std::ldexp(1.0f, -149)}) {
            v.push_back({a, b, c});
            v.push_back({-a, b, c});
        }
        // Subnormal results: a*b around 2^-130 .. 2^-140.
        const int shift = 130 + static_cast<int>(rng.next() % 11u);
        const float as = std::ldexp(a, -shift / 2), bs = std::ldexp(b, -(shift - shift / 2));
        for (float c : {0.0f, std::ldexp(1.0f, -149), -std::ldexp(1.0f, -149), std::ldexp(1.0f, -126)}) {
            v.push_back({as, bs, c});
            v.push_back({-as, bs, c});
        }
    }
    return v;
}

std::vector<Triple> specialCases() {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float maxF = std::numeric_limits<float>::max();
    const float minN = std::numeric_limits<float>::min();
    const float minS = std::numeric_limits<float>::denorm_min();
    const float values[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 3.0f, inf, -inf, nan, maxF, -maxF, minN, -minN,
                            minS, -minS, minN * 0.5f, 1.0f + 0x1p-23f, 1.0f - 0x1p-24f, 0x1p64f, 0x1p-64f};
    std::vector<Triple> v;
    for (float a : values)
        for (float b : values)
            for (float c : values) v.push_back({a, b, c});
    return v;
}

class SoftFmaf : public ::testing::TestWithParam<bool> {};

TEST_P(SoftFmaf, MatchesLibmBitForBit) {
    const bool flushToZero = GetParam();
    struct Set {
        const char* name;
        std::vector<Triple> cases;
    };
    const Set sets[] = {
        {"special values", specialCases()},
        {"halfway and subnormal", halfwayCases()},
        {"random", randomCases(flushToZero ? 7u : 3u)},
    };
    for (const Set& set : sets) {
        std::string first;
        int bad = 0;
        if (flushToZero) {
            ovra::ScopedFlushToZero ftz;
            bad = countMismatches(set.cases, &first);
        } else {
            bad = countMismatches(set.cases, &first);
        }
        EXPECT_EQ(bad, 0) << set.name << ": " << bad << " of " << set.cases.size() << " differ; first " << first;
    }
}

INSTANTIATE_TEST_SUITE_P(BothModes, SoftFmaf, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "FlushToZero" : "SubnormalsKept");
                         });

// The double version as the loop uses it: a float-valued a, a constant b of
// few significant bits, any c; and operands off that path, which go to libm.
TEST(SoftFma, MatchesLibmOnTheLoopsOperandsAndElsewhere) {
    Rng rng{0xD0B1Eu};
    const double constants[] = {60.0, 120.0, 190.0, 200.0, 0.5, -3.25, 6.283185307179586, 1.0e-300};
    int bad = 0;
    char first[200] = "";
    for (int mode = 0; mode < 2; ++mode) {
        ovra::FpControlWord saved = ovra::readFpControl();
        if (mode == 1) ovra::writeFpControl(saved | ovra::kFlushToZeroBits);
        for (int i = 0; i < 20000; ++i) {
            const double a = static_cast<double>(i % 3 == 0 ? floatOf(rng.next()) : rng.withExponent(100, 140));
            const double b = constants[rng.next() % 8u];
            const double cs[] = {4330.0, -a * b, static_cast<double>(rng.withExponent(60, 200)),
                                 std::ldexp(static_cast<double>(rng.withExponent(1, 254)), -40), 0.0};
            for (double c : cs) {
                const double want = libmFma(a, b, c), got = softFmaCall(a, b, c);
                if (bitsOf(want) == bitsOf(got) || (std::isnan(want) && std::isnan(got))) continue;
                if (bad++ == 0)
                    std::snprintf(first, sizeof first, "mode %d: fma(%a, %a, %a): libm %a, inline %a", mode, a, b, c,
                                  want, got);
            }
        }
        ovra::writeFpControl(saved);
    }
    EXPECT_EQ(bad, 0) << first;
}

// The exact-product test itself: when it says yes, the product must really be
// exact (its low part, found with a fused operation, is zero).
TEST(SoftFma, ExactProductTestIsSound) {
    Rng rng{0xE8AC7u};
    const double constants[] = {60.0, 120.0, 190.0, 200.0, 536870911.0, 536870913.0, 0.1, 1.0e-250};
    int claimed = 0;
    for (int i = 0; i < 20000; ++i) {
        const double a = i % 4 == 0 ? static_cast<double>(rng.next()) * 1.0e-5
                                    : static_cast<double>(rng.withExponent(1, 254));
        const double b = constants[rng.next() % 8u];
        if (!fused::productIsExact(a, b)) continue;
        ++claimed;
        const double p = a * b;
        ASSERT_EQ(libmFma(a, b, -p), 0.0) << a << " * " << b;
    }
    EXPECT_GT(claimed, 5000);
    EXPECT_FALSE(fused::productIsExact(1.0 + 0x1p-40, 120.0));   // not a float value
    EXPECT_FALSE(fused::productIsExact(1.5, 536870913.0));       // 30 significant bits
    EXPECT_FALSE(fused::productIsExact(1.5, 0.1));
    EXPECT_FALSE(fused::productIsExact(std::nan(""), 120.0));
    EXPECT_TRUE(fused::productIsExact(1.5, 536870911.0));
}

}  // namespace
}  // namespace gravemaw
