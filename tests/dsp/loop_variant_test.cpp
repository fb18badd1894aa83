// The builds of the per-sample loop: which one prepare picks on this
// processor, forcing one, and that every runnable build computes the same
// bits as the baseline on inputs that the golden renders do not hold.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "dsp/loop_variant.h"
#include "dsp/voice_character.h"
#include "dsp/voice_engine.h"
#include "tests/dsp/engine_test_support.h"
#include "tests/dsp/loop_variants_under_test.h"

#if defined(__arm__)
#include <sys/auxv.h>
#endif

namespace gravemaw {
namespace {

constexpr LoopVariant kAllVariants[] = {LoopVariant::Baseline, LoopVariant::Fma, LoopVariant::Vfpv4};

// What this processor should get, found without the engine's own check where
// the toolchain offers another way. A CTest run on an emulated processor
// states its expectation in GRAVEMAW_EXPECT_LOOP_VARIANT.
std::string expectedVariant() {
    if (const char* e = std::getenv("GRAVEMAW_EXPECT_LOOP_VARIANT"); e != nullptr && *e != '\0') return e;
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx") ? "fma" : "baseline";
#elif defined(__arm__)
    const unsigned long hwcap = getauxval(AT_HWCAP);
    return (hwcap & HWCAP_ARM_VFPv4) != 0 && (hwcap & HWCAP_ARM_NEON) != 0 ? "vfpv4" : "baseline";
#else
    return "baseline";
#endif
}

TEST(LoopVariantTest, PrepareChoosesTheBestBuildThisProcessorRuns) {
    auto engine = test::preparedEngine(44100.0);
    ASSERT_NE(engine, nullptr);
    const LoopVariant chosen = loopVariantOf(*engine);
    std::printf("loop variant chosen on this processor: %s\n", loopVariantName(chosen));
    ::testing::Test::RecordProperty("loop_variant", loopVariantName(chosen));
    EXPECT_EQ(chosen, bestLoopVariant());
    EXPECT_EQ(std::string(loopVariantName(chosen)), expectedVariant());
    EXPECT_EQ(engine->voiceLoop, voiceLoopOf(chosen));
}

// Which builds exist on which target.
TEST(LoopVariantTest, EachTargetBuildsItsVariants) {
    EXPECT_NE(voiceLoopOf(LoopVariant::Baseline), nullptr);
    EXPECT_TRUE(loopVariantSupported(LoopVariant::Baseline));
#if defined(__x86_64__)
    EXPECT_NE(voiceLoopOf(LoopVariant::Fma), nullptr);
#else
    EXPECT_EQ(voiceLoopOf(LoopVariant::Fma), nullptr);
#endif
#if defined(__arm__)
    EXPECT_NE(voiceLoopOf(LoopVariant::Vfpv4), nullptr);
#else
    EXPECT_EQ(voiceLoopOf(LoopVariant::Vfpv4), nullptr);
#endif
}

TEST(LoopVariantTest, SelectingTakesOnlyRunnableVariantsAndPrepareRestoresTheBest) {
    auto engine = test::preparedEngine(48000.0);
    ASSERT_NE(engine, nullptr);
    for (LoopVariant v : kAllVariants) {
        SCOPED_TRACE(loopVariantName(v));
        const VoiceLoop before = engine->voiceLoop;
        const bool taken = selectLoopVariant(*engine, v);
        EXPECT_EQ(taken, loopVariantSupported(v));
        if (taken) {
            EXPECT_EQ(loopVariantOf(*engine), v);
            EXPECT_EQ(engine->voiceLoop, voiceLoopOf(v));
        } else {
            EXPECT_EQ(engine->voiceLoop, before);
        }
    }
    ASSERT_TRUE(selectLoopVariant(*engine, LoopVariant::Baseline));
    ASSERT_TRUE(engine->prepareEngine(44100.0));
    EXPECT_EQ(loopVariantOf(*engine), bestLoopVariant());
}

// Inputs where a fused and an unfused multiply-add, or two roundings, part
// company: subnormals, values near the limits, cancellation, NaN and infinity
// (the loop zeroes those), silence.
enum class Hostile { Subnormal, Huge, NearCancel, NonFinite, Tiny, Silence };

std::vector<float> hostileInput(Hostile kind, int32_t frames, uint32_t seed) {
    std::vector<float> x(static_cast<size_t>(frames));
    uint32_t lcg = seed;
    for (int32_t i = 0; i < frames; ++i) {
        lcg = lcg * 1664525u + 1013904223u;
        const float r = static_cast<float>(static_cast<int32_t>(lcg) >> 8) * 1.1920928955078125e-7f;
        switch (kind) {
            case Hostile::Subnormal:
                x[i] = r * 1.0e-38f * ((i / 64) % 2 == 0 ? 1.0f : 1.0e-3f);
                break;
            case Hostile::Huge:
                x[i] = r * ((i / 97) % 3 == 0 ? 3.0e38f : 1.8e19f);
                break;
            case Hostile::NearCancel:
                x[i] = (i % 2 == 0 ? 0.5f : -0.5f) + r * 1.0e-7f;
                break;
            case Hostile::NonFinite: {
                const int32_t k = i % 11;
                x[i] = k == 3   ? std::numeric_limits<float>::quiet_NaN()
                       : k == 7 ? std::numeric_limits<float>::infinity()
                       : k == 9 ? -std::numeric_limits<float>::infinity()
                                : r;
                break;
            }
            case Hostile::Tiny:
                x[i] = r * 3.0e-30f;
                break;
            case Hostile::Silence:
                x[i] = 0.0f;
                break;
        }
    }
    return x;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The processor's modes a block can run in: the block frame's flush-to-zero
// (as the effect runs), subnormals kept, and flush-to-zero with rounding
// toward zero, which a host could leave set.
enum class Mode { FlushToZero, SubnormalsKept, TowardZero };

const char* modeName(Mode m) {
    return m == Mode::FlushToZero ? "flush-to-zero" : m == Mode::SubnormalsKept ? "subnormals kept" : "toward zero";
}

class ScopedRounding {
public:
    explicit ScopedRounding(int mode) : saved_(std::fegetround()) { std::fesetround(mode); }
    ~ScopedRounding() { std::fesetround(saved_); }
    ScopedRounding(const ScopedRounding&) = delete;
    ScopedRounding& operator=(const ScopedRounding&) = delete;

private:
    int saved_;
};

// A build of the loop to hold to the reference, by name.
struct LoopUnderTest {
    std::string name;
    VoiceLoop loop;
};

// What every other build must match: the scalar build of the loop where the
// baseline itself runs the head pairs in lanes, the baseline elsewhere.
LoopUnderTest referenceLoop() {
#if defined(GRAVEMAW_SCALAR_REFERENCE_LOOP)
    return {"scalar", loop_scalar::runVoiceLoop};
#else
    return {"baseline", voiceLoopOf(LoopVariant::Baseline)};
#endif
}

// Every build this processor runs, other than the reference.
std::vector<LoopUnderTest> loopsUnderTest() {
    std::vector<LoopUnderTest> out;
    const VoiceLoop reference = referenceLoop().loop;
    for (LoopVariant v : kAllVariants) {
        if (loopVariantSupported(v) && voiceLoopOf(v) != reference) out.push_back({loopVariantName(v), voiceLoopOf(v)});
    }
    return out;
}

// Renders the same input through two engines, one running the reference loop
// and one `tested`, in the given mode. The engines start writing at
// startIndex.
void expectSameAsReference(const LoopUnderTest& tested, Hostile kind, Mode mode, uint32_t startIndex = 0) {
    constexpr int32_t kFrames = 6000;
    const std::vector<float> left = hostileInput(kind, kFrames, 0x1234u + static_cast<uint32_t>(kind));
    const std::vector<float> right = hostileInput(kind, kFrames, 0x9876u + static_cast<uint32_t>(kind));
    const std::vector<int32_t> blocks{256, 3, 64, 1000};
    for (int32_t voice = 0; voice < kNumVoices; ++voice) {
        SCOPED_TRACE("voice " + std::to_string(voice));
        EngineParams p = test::withVoice(test::defaultParams(), voice);
        p.possession = 1.0f;
        p.crypt = 0.9f;
        const std::vector<test::Segment> segments{{0, p}, {kFrames / 2, test::withVoice(test::defaultParams(), voice)}};
        test::Stereo out[2];
        for (int k = 0; k < 2; ++k) {
            auto engine = test::preparedEngine(48000.0);
            ASSERT_NE(engine, nullptr);
            engine->voiceLoop = k == 0 ? referenceLoop().loop : tested.loop;
            engine->writeIndex = startIndex;
            if (mode != Mode::SubnormalsKept) {
                ScopedRounding rounding(mode == Mode::TowardZero ? FE_TOWARDZERO : FE_TONEAREST);
                out[k] = test::render(*engine, left.data(), right.data(), kFrames, segments, blocks);
            } else {
                // test::render sets flush-to-zero; this drives the engine directly.
                out[k].left.assign(kFrames, 0.0f);
                out[k].right.assign(kFrames, 0.0f);
                for (int32_t pos = 0; pos < kFrames; pos += 500)
                    engine->processEngine(left.data() + pos, right.data() + pos, out[k].left.data() + pos,
                                          out[k].right.data() + pos, 500, pos < kFrames / 2 ? p : segments[1].params);
            }
        }
        EXPECT_TRUE(sameBits(out[0].left, out[1].left));
        EXPECT_TRUE(sameBits(out[0].right, out[1].right));
    }
}

TEST(LoopVariantTest, EveryRunnableBuildMatchesTheReferenceOnHostileInput) {
    const std::vector<LoopUnderTest> loops = loopsUnderTest();
    if (loops.empty()) GTEST_SKIP() << "only the reference loop runs on this processor";
    for (const LoopUnderTest& tested : loops) {
        for (Hostile kind : {Hostile::Subnormal, Hostile::Huge, Hostile::NearCancel, Hostile::NonFinite,
                             Hostile::Tiny, Hostile::Silence}) {
            for (Mode mode : {Mode::FlushToZero, Mode::SubnormalsKept, Mode::TowardZero}) {
                SCOPED_TRACE(tested.name + " against " + referenceLoop().name + ", input " +
                             std::to_string(static_cast<int>(kind)) + ", " + modeName(mode));
                expectSameAsReference(tested, kind, mode);
            }
        }
    }
}

// The reads that straddle the end of the input line (the heads read a sample
// and its neighbour together there, the second from the copy past the end),
// and the write index running over 2^32, in every build of the loop. The
// voice's own taps and the head pairs' longest delays reach back over the
// line's end for thousands of samples after the first start.
TEST(LoopVariantTest, EveryRunnableBuildMatchesTheReferenceAcrossTheWraps) {
    const std::vector<LoopUnderTest> loops = loopsUnderTest();
    if (loops.empty()) GTEST_SKIP() << "only the reference loop runs on this processor";
    for (const LoopUnderTest& tested : loops) {
        for (uint32_t start : {kInputLineSize - 2000u, kInputLineSize - 1u, 0xffffffffu - 2000u}) {
            SCOPED_TRACE(tested.name + " against " + referenceLoop().name + " from " + std::to_string(start));
            expectSameAsReference(tested, Hostile::NonFinite, Mode::FlushToZero, start);
        }
    }
}

}  // namespace
}  // namespace gravemaw
