// Golden renders: a fixed generated input through every voice at three rates,
// hashed bit for bit. One table for every target: the engine must compute
// the same samples on x86_64, aarch64 and armhf.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "dsp/loop_variant.h"
#include "dsp/voice_engine.h"
#include "tests/dsp/engine_test_support.h"
#include "tests/dsp/loop_variants_under_test.h"

namespace gravemaw {
namespace {

using test::defaultParams;
using test::Segment;
using test::withVoice;

// Long enough at every rate for the farthest tap (voice 11, 92050 samples at
// 44100 Hz, scaled) to read the input.
constexpr double kSeconds = 2.2;
// The input is generated at the length of the longest render. Slower rates read only its
// beginning, 97020 frames at 44100 Hz and 105600 at 48000 Hz, so no rate in the table may need
// more frames than this.
constexpr int32_t kMaxFrames = 211200;  // kSeconds at 96000 Hz
// The sizes mix a single frame, odd counts and long blocks, so state has to carry over cuts of
// many kinds. render() also cuts a block short at a segment boundary and then goes on with the
// next size in the list.
const std::vector<int32_t> kBlockSizes{256, 1, 37, 512, 128, 4096, 7, 300};

// Adding a half before the cast rounds to the nearest frame. A product that lands just below a
// whole number in floating point would otherwise lose a frame.
int32_t framesAt(double rate) { return static_cast<int32_t>(rate * kSeconds + 0.5); }

struct Input {
    std::vector<float> left, right;
    // The seed fixes every sample, so changing it invalidates the input hash and the whole golden
    // table. The samples are not resampled per rate: each rate plays the same sequence.
    Input() { test::TestSignal(0x6A77u).fill(left, right, kMaxFrames); }
};
const Input& input() {
    // Built on first use and then shared read-only by every case, so the signal is generated once
    // per process.
    static const Input in;
    return in;
}

// The second half of most renders: every amount away from its default.
EngineParams alternate(int32_t voice) {
    EngineParams p;
    p.possession = 0.6f;
    p.mix = 1.0f;
    p.throat = 0.15f;
    p.horde = 0.8f;
    p.crypt = 0.7f;
    p.voice = voice;
    return p;
}

enum class Kind { Voice, RaspOff, BypassThenOn, Extremes, VoiceTour, MonoInput };

// The name doubles as the test name, so it must be unique. The voice is read only for Voice and
// MonoInput; the other kinds fix their own voices in scheduleFor.
struct GoldenCase {
    const char* name;
    double rate;
    Kind kind;
    int32_t voice;
    uint64_t expected;
};

// Segments must start at frame 0 and ascend, because render() only steps forward through them. The
// engine is not reset between them, so the hash also covers how it reacts to a parameter change in
// mid-stream. At 44100 Hz the halves meet at frame 48510 and a sixth is 16170 frames.
std::vector<Segment> scheduleFor(const GoldenCase& c, int32_t frames) {
    const int32_t half = frames / 2;
    const int32_t sixth = frames / 6;
    switch (c.kind) {
        case Kind::Voice:
        case Kind::MonoInput:
            // Both kinds share this schedule; what sets MonoInput apart is the null right channel
            // passed in renderHash.
            return {{0, withVoice(defaultParams(), c.voice)}, {half, alternate(c.voice)}};
        case Kind::RaspOff: {
            EngineParams p = defaultParams();
            p.rasp = false;
            EngineParams q = alternate(0);
            q.rasp = false;
            return {{0, p}, {half, q}};
        }
        case Kind::BypassThenOn: {
            EngineParams p = defaultParams();
            p.bypass = true;
            // The first third runs bypassed, 32340 frames at 44100 Hz, and the same engine is then
            // switched on, so the hash holds what it kept up during bypass.
            return {{0, p}, {frames / 3, defaultParams()}};
        }
        case Kind::Extremes: {
            EngineParams loud;
            loud.possession = 1.0f;
            loud.mix = 1.0f;
            loud.throat = 1.0f;
            loud.horde = 0.0f;
            loud.crypt = 1.0f;
            // Starts as a copy, so the mix stays at 1 while the other four amounts move at the
            // halfway point.
            EngineParams quiet = loud;
            quiet.possession = 0.2f;  // no rasp layer below a quarter
            quiet.throat = 0.0f;
            quiet.horde = 1.0f;
            quiet.crypt = 0.0f;
            return {{0, loud}, {half, quiet}};
        }
        case Kind::VoiceTour:
            // One engine passes through all six segments. Some boundaries change the voice alone,
            // while the third and the last change the voice and the amounts together.
            return {{0, withVoice(defaultParams(), 9)},         {sixth, withVoice(defaultParams(), 11)},
                    {2 * sixth, withVoice(alternate(9), 9)},    {3 * sixth, withVoice(defaultParams(), 0)},
                    {4 * sixth, withVoice(defaultParams(), 5)}, {5 * sixth, withVoice(alternate(0), 0)}};
    }
    return {};
}

uint64_t renderHash(const GoldenCase& c, LoopVariant variant) {
    auto engine = test::preparedEngine(c.rate);
    // The variant is selected after preparing, since prepareEngine picks the best build itself and
    // would undo an earlier choice. A failure returns 0, which no row of the table expects, so it
    // shows up as a mismatch.
    if (engine == nullptr || !selectLoopVariant(*engine, variant)) return 0;
    const int32_t frames = framesAt(c.rate);
    const Input& in = input();
    const float* right = c.kind == Kind::MonoInput ? nullptr : in.right.data();
    const test::Stereo out =
        test::render(*engine, in.left.data(), right, frames, scheduleFor(c, frames), kBlockSizes);
    test::SampleHash hash;
    // Left and right are hashed alternately, frame by frame. The hash depends on order, so swapped
    // channels or another traversal would give a different value.
    for (int32_t i = 0; i < frames; ++i) {
        hash.add(out.left[i]);
        hash.add(out.right[i]);
    }
    return hash.value();
}

// clang-format off
const GoldenCase kGolden[] = {
    {"44100 voice 0", 44100.0, Kind::Voice, 0, 0x63d7e581b237e4f9ull},
    {"44100 voice 1", 44100.0, Kind::Voice, 1, 0x2e353e20fa19a5d9ull},
    {"44100 voice 2", 44100.0, Kind::Voice, 2, 0x2122825fd8d8887dull},
    {"44100 voice 3", 44100.0, Kind::Voice, 3, 0x3e794ea8e25a3a04ull},
    {"44100 voice 4", 44100.0, Kind::Voice, 4, 0xdcef4ddd4521be8full},
    {"44100 voice 5", 44100.0, Kind::Voice, 5, 0x25dd82179e0e3ca7ull},
    {"44100 voice 6", 44100.0, Kind::Voice, 6, 0xb227e0054f315e7full},
    {"44100 voice 7", 44100.0, Kind::Voice, 7, 0x4082140536d7de90ull},
    {"44100 voice 8", 44100.0, Kind::Voice, 8, 0x342c0373cb5b23d8ull},
    {"44100 voice 9", 44100.0, Kind::Voice, 9, 0x63600f494ab5f5d6ull},
    {"44100 voice 10", 44100.0, Kind::Voice, 10, 0x58951517c2fb772cull},
    {"44100 voice 11", 44100.0, Kind::Voice, 11, 0xefb176946a24dca0ull},
    {"44100 rasp off", 44100.0, Kind::RaspOff, 0, 0x16bfa5b40efab631ull},
    {"44100 bypass then on", 44100.0, Kind::BypassThenOn, 0, 0xe0269deb540f0ad8ull},
    {"44100 extremes", 44100.0, Kind::Extremes, 0, 0x897f3301723bd6ddull},
    {"44100 voice tour", 44100.0, Kind::VoiceTour, 0, 0x3f0b11e39c6585e4ull},
    {"44100 mono input", 44100.0, Kind::MonoInput, 3, 0x631d34fd1b71deecull},
    {"48000 voice 0", 48000.0, Kind::Voice, 0, 0x54a1df2b0493913full},
    {"48000 voice 1", 48000.0, Kind::Voice, 1, 0xd7bb30d313d74007ull},
    {"48000 voice 2", 48000.0, Kind::Voice, 2, 0xc76833c5ad25e64cull},
    {"48000 voice 3", 48000.0, Kind::Voice, 3, 0x1a57605e5e11b451ull},
    {"48000 voice 4", 48000.0, Kind::Voice, 4, 0xba5aa9c5b2b8b3d7ull},
    {"48000 voice 5", 48000.0, Kind::Voice, 5, 0x912e6b34a8523eaaull},
    {"48000 voice 6", 48000.0, Kind::Voice, 6, 0x3b26f61b5feb01e4ull},
    {"48000 voice 7", 48000.0, Kind::Voice, 7, 0xe433ed2bfcbbc730ull},
    {"48000 voice 8", 48000.0, Kind::Voice, 8, 0x8cd133b7e51a9a7aull},
    {"48000 voice 9", 48000.0, Kind::Voice, 9, 0x13b219e26dc500d0ull},
    {"48000 voice 10", 48000.0, Kind::Voice, 10, 0x972ce28c1bf2ed18ull},
    {"48000 voice 11", 48000.0, Kind::Voice, 11, 0x558fac1d9ef6cbcfull},
    {"48000 rasp off", 48000.0, Kind::RaspOff, 0, 0xa6ba06f0d3405996ull},
    {"48000 bypass then on", 48000.0, Kind::BypassThenOn, 0, 0x4f38f6c1f3159f72ull},
    {"48000 extremes", 48000.0, Kind::Extremes, 0, 0x11854c44c2c849f0ull},
    {"48000 voice tour", 48000.0, Kind::VoiceTour, 0, 0x3e946ac8aa917015ull},
    {"48000 mono input", 48000.0, Kind::MonoInput, 3, 0x5e577cb4db773f70ull},
    {"96000 voice 0", 96000.0, Kind::Voice, 0, 0xc18503d5e12e3538ull},
    {"96000 voice 1", 96000.0, Kind::Voice, 1, 0xa4a9ac41201c2fb4ull},
    {"96000 voice 2", 96000.0, Kind::Voice, 2, 0xdac145ac6ee30166ull},
    {"96000 voice 3", 96000.0, Kind::Voice, 3, 0x4662d73464247515ull},
    {"96000 voice 4", 96000.0, Kind::Voice, 4, 0xbf89bfdb9023583full},
    {"96000 voice 5", 96000.0, Kind::Voice, 5, 0x479012bc484bfeafull},
    {"96000 voice 6", 96000.0, Kind::Voice, 6, 0x18c5f1cbbf4cdb0full},
    {"96000 voice 7", 96000.0, Kind::Voice, 7, 0xd754bf75f73d9deeull},
    {"96000 voice 8", 96000.0, Kind::Voice, 8, 0x10c2919ec56f4c43ull},
    {"96000 voice 9", 96000.0, Kind::Voice, 9, 0x3c4c916734d77ff0ull},
    {"96000 voice 10", 96000.0, Kind::Voice, 10, 0x541769d42d26e9c9ull},
    {"96000 voice 11", 96000.0, Kind::Voice, 11, 0x5aa14e5b0a65791full},
    {"96000 rasp off", 96000.0, Kind::RaspOff, 0, 0x32aef68f8686e48full},
    {"96000 bypass then on", 96000.0, Kind::BypassThenOn, 0, 0x326cbf21c6fc693bull},
    {"96000 extremes", 96000.0, Kind::Extremes, 0, 0x8c346b7b5510281eull},
    {"96000 voice tour", 96000.0, Kind::VoiceTour, 0, 0xa7b1e94543f5dedaull},
    {"96000 mono input", 96000.0, Kind::MonoInput, 3, 0x34351be7e0184665ull},
};
// clang-format on

// The generated input itself is part of the contract: if it differed on a
// target, the render hashes would say nothing about the engine.
TEST(GoldenRenderTest, InputIsTheSameOnEveryTarget) {
    test::SampleHash hash;
    // Here the channels are hashed one after the other and at full length, which covers the part
    // that each rate uses.
    hash.add(input().left);
    hash.add(input().right);
    EXPECT_EQ(hash.value(), 0xfa5f954ea357c3a4ull) << "actual 0x" << std::hex << hash.value();
}

// The prepared tables and coefficients come from the platform's sinf, cosf
// and tanhf; a difference here explains any difference in the renders.
TEST(GoldenRenderTest, PreparedConstantsAreTheSameOnEveryTarget) {
    test::SampleHash hash;
    for (double rate : {44100.0, 48000.0, 96000.0}) {
        auto e = test::preparedEngine(rate);
        ASSERT_NE(e, nullptr);
        for (float x : {e->rateRatio, e->invRateRatio, e->bandA1, e->bandB0, e->bandA2}) hash.add(x);
        // The bound is inclusive because an interpolated read also takes the next entry: a phase
        // just below 1 uses entries 4095 and 4096.
        for (int i = 0; i <= kTableSize; ++i) {
            hash.add(e->sineTable[i]);
            hash.add(e->shaperTable[i]);
        }
    }
    EXPECT_EQ(hash.value(), 0x5bfd97b95e05045dull) << "actual 0x" << std::hex << hash.value();
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// GoldenCase. Without it a failure would print the struct's raw bytes.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class GoldenRender : public ::testing::TestWithParam<GoldenCase> {};

// Every build of the loop this processor can run.
TEST_P(GoldenRender, MatchesTheTable) {
    const GoldenCase& c = GetParam();
    const std::vector<LoopVariant> variants = test::loopVariantsUnderTest();
    // With an empty list the loop below would check nothing and the test would pass.
    ASSERT_FALSE(variants.empty());
    for (LoopVariant variant : variants) {
        const uint64_t actual = renderHash(c, variant);
        // The message is laid out like a table row with the hash padded to 16 digits, so a new
        // value can be copied from it.
        char line[160];
        std::snprintf(line, sizeof line, "%s loop: {\"%s\", ..., 0x%016" PRIx64 "ull}", loopVariantName(variant),
                      c.name, actual);
        // An expectation rather than an assertion, so the remaining builds still run. Whether one
        // build differs or all of them do tells a fault in one loop from a change in the shared
        // code.
        EXPECT_EQ(actual, c.expected) << line;
    }
}

// GoogleTest accepts only letters, digits and underscores in these names, so "44100 voice 10"
// becomes "44100_voice_10".
std::string caseName(const ::testing::TestParamInfo<GoldenCase>& info) {
    std::string name;
    for (const char* p = info.param.name; *p != '\0'; ++p) name += (*p == ' ') ? '_' : *p;
    return name;
}

INSTANTIATE_TEST_SUITE_P(AllVoicesAndRates, GoldenRender, ::testing::ValuesIn(kGolden), caseName);

}  // namespace
}  // namespace gravemaw
