// What real hosts get wrong, each answered without a crash, without NaN or
// infinity in the output and without a write outside the given buffers.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "tests/hardening/hardening_support.h"

namespace {

using hardening::Channel;
using testhost::Instance;
using testhost::Library;

constexpr float kLimit = 0.995f;
constexpr float kLoud = 4.0f;  // well past the limit, so that the limit shows
constexpr int32_t kNumParams = 9;
constexpr int32_t kVoice = 1;
constexpr int32_t kBypass = 8;

class Misuse : public ::testing::Test {
protected:
    static void SetUpTestSuite() { lib_ = new Library(testhost::defaultPluginPath()); }
    static void TearDownTestSuite() {
        delete lib_;
        lib_ = nullptr;
    }
    std::unique_ptr<Instance> create() {
        auto fx = std::make_unique<Instance>(*lib_, &script_);
        EXPECT_TRUE(fx->ok()) << lib_->error();
        return fx;
    }
    static Library* lib_;
    testhost::HostScript script_;
};
Library* Misuse::lib_ = nullptr;

// Runs one block on separate guarded buffers and checks what every block must
// hold: guards intact, inputs as they were, outputs finite and, with the
// default parameters (the wet signal always mixed in, Output 100), limited.
void checkedBlock(Instance& fx, int32_t frames, uint32_t seed, const std::string& what) {
    const size_t n = frames > 0 ? static_cast<size_t>(frames) : 1;
    Channel inL(n), inR(n), outL(n, 9.0f), outR(n, 9.0f);
    hardening::fillLoud(inL.data(), n, seed, kLoud);
    hardening::fillLoud(inR.data(), n, seed + 1, kLoud);
    const std::vector<float> keepL(inL.data(), inL.data() + n), keepR(inR.data(), inR.data() + n);
    float* ins[2] = {inL.data(), inR.data()};
    float* outs[2] = {outL.data(), outR.data()};
    fx.processReplacing(ins, outs, frames);

    ASSERT_TRUE(inL.guardsIntact() && inR.guardsIntact() && outL.guardsIntact() && outR.guardsIntact()) << what;
    ASSERT_EQ(0, std::memcmp(keepL.data(), inL.data(), n * sizeof(float))) << what;
    ASSERT_EQ(0, std::memcmp(keepR.data(), inR.data(), n * sizeof(float))) << what;
    for (size_t i = 0; i < n; ++i) {
        ASSERT_TRUE(std::isfinite(outL[i]) && std::isfinite(outR[i])) << what << ", sample " << i;
        ASSERT_LE(std::fabs(outL[i]), kLimit) << what << ", sample " << i;
        ASSERT_LE(std::fabs(outR[i]), kLimit) << what << ", sample " << i;
    }
}

// Host calls before the blocks, and between them, that real hosts get wrong.
struct HostMisuse {
    const char* name;
    std::function<void(Instance&)> before;
    int32_t frames;
    std::function<void(Instance&, int block)> between;
};

TEST_F(Misuse, HostSetupsStillGiveBoundedFiniteBlocks) {
    const float inf = std::numeric_limits<float>::infinity();
    const auto rateThenOn = [](float rate) {
        return [rate](Instance& fx) {
            fx.setSampleRate(rate);
            fx.switchOn();
        };
    };
    const auto none = [](Instance&) {};
    const auto noneBetween = [](Instance&, int) {};
    const HostMisuse cases[] = {
        {"processing before any switch-on", none, 256, noneBetween},
        {"rate and block size set, never switched on",
         [](Instance& fx) {
             fx.setSampleRate(48000.0f);
             fx.setBlockSize(512);
         },
         512, noneBetween},
        {"blocks far longer than announced",
         [](Instance& fx) {
             fx.setBlockSize(32);
             fx.switchOn();
         },
         40000, noneBetween},
        {"block size 0",
         [](Instance& fx) {
             fx.setBlockSize(0);
             fx.switchOn();
         },
         300, noneBetween},
        {"block size negative",
         [](Instance& fx) {
             fx.setBlockSize(-64);
             fx.switchOn();
         },
         300, noneBetween},
        {"block size 0, never switched on", [](Instance& fx) { fx.setBlockSize(0); }, 77, noneBetween},
        {"sample rate 0", rateThenOn(0.0f), 256, noneBetween},
        {"sample rate negative", rateThenOn(-48000.0f), 256, noneBetween},
        {"sample rate NaN", rateThenOn(std::numeric_limits<float>::quiet_NaN()), 256, noneBetween},
        {"sample rate infinite", rateThenOn(inf), 256, noneBetween},
        {"sample rate minus infinity", rateThenOn(-inf), 256, noneBetween},
        {"sample rate 1e9", rateThenOn(1e9f), 256, noneBetween},
        {"sample rate 1e-30", rateThenOn(1e-30f), 256, noneBetween},
        {"odd sample rate between blocks, no switch-on", rateThenOn(44100.0f), 333,
         [](Instance& fx, int block) {
             const float rates[] = {1e9f, 0.0f, std::numeric_limits<float>::quiet_NaN(), -1.0f};
             fx.setSampleRate(rates[block % 4]);
         }},
        {"switched on again between blocks", rateThenOn(96000.0f), 128,
         [](Instance& fx, int) { fx.switchOn(); }},
        {"switched off between blocks", rateThenOn(48000.0f), 128,
         [](Instance& fx, int) { fx.dispatch(vst::op::MainsChanged, 0, 0); }},
        {"block size changed between blocks, no switch-on", rateThenOn(48000.0f), 1000,
         [](Instance& fx, int block) { fx.setBlockSize(block % 2 == 0 ? 16 : -1); }},
    };
    for (const HostMisuse& c : cases) {
        auto fx = create();
        c.before(*fx);
        for (int block = 0; block < 4; ++block) {
            c.between(*fx, block);
            checkedBlock(*fx, c.frames, static_cast<uint32_t>(block), c.name);
            if (HasFatalFailure()) return;
        }
    }
}

// A frame count below 1 touches nothing: not the outputs, not the inputs.
TEST_F(Misuse, FrameCountsBelowOneWriteNothing) {
    auto fx = create();
    fx->switchOn();
    for (int32_t frames : {0, -1, -5, INT32_MIN}) {
        Channel inL(64, 0.5f), inR(64, -0.5f), outL(64, 3.0f), outR(64, 3.0f);
        float* ins[2] = {inL.data(), inR.data()};
        float* outs[2] = {outL.data(), outR.data()};
        fx->processReplacing(ins, outs, frames);
        for (size_t i = 0; i < 64; ++i) {
            ASSERT_EQ(3.0f, outL[i]) << frames;
            ASSERT_EQ(3.0f, outR[i]) << frames;
            ASSERT_EQ(0.5f, inL[i]) << frames;
        }
        ASSERT_TRUE(outL.guardsIntact() && outR.guardsIntact()) << frames;
    }
    // A null output array is nowhere to put the block.
    Channel in(64, 0.5f);
    float* ins[2] = {in.data(), in.data()};
    fx->processReplacing(ins, nullptr, 64);
    ASSERT_TRUE(in.guardsIntact());
}

// Channel pointer layouts a host may hand over, each compared with the same
// signal given as two separate inputs (`left`, `right`) and two outputs. The
// decided behaviour: a null input array reads as silence; a null left input
// reads as silence, a null right input as a copy of the left; one buffer for
// everything ends up holding the right output; a null output entry leaves
// that channel out.
enum class Layout { NullArray, NullLeft, NullRight, NullBoth, OneBufferForAll, InPlace, NullOutLeft, NullOutRight };

struct LayoutCase {
    const char* name;
    Layout layout;
    bool silentLeft, silentRight;  // the reference's inputs
    bool rightFromLeft;
};

TEST_F(Misuse, ChannelLayoutsReadAsDecided) {
    const LayoutCase cases[] = {
        {"null input array", Layout::NullArray, true, true, false},
        {"null left input", Layout::NullLeft, true, false, false},
        {"null right input", Layout::NullRight, false, false, true},
        {"both inputs null", Layout::NullBoth, true, true, false},
        {"one buffer for all inputs and outputs", Layout::OneBufferForAll, false, false, true},
        {"in place, each output its own input", Layout::InPlace, false, false, false},
        {"null left output", Layout::NullOutLeft, false, false, false},
        {"null right output", Layout::NullOutRight, false, false, false},
    };
    constexpr size_t kFrames = 500;
    for (const LayoutCase& c : cases) {
        auto subject = create();
        auto reference = create();
        for (int block = 0; block < 3; ++block) {
            const uint32_t seed = static_cast<uint32_t>(block) * 7u;
            std::vector<float> left(kFrames), right(kFrames);
            hardening::fillLoud(left.data(), kFrames, seed, kLoud);
            hardening::fillLoud(right.data(), kFrames, seed + 3, kLoud);

            // Reference: separate buffers holding what the layout should read.
            Channel rl(kFrames), rr(kFrames), ro0(kFrames), ro1(kFrames);
            if (!c.silentLeft) rl.assign(left.data());
            if (!c.silentRight) rr.assign(c.rightFromLeft ? left.data() : right.data());
            float* rins[2] = {rl.data(), rr.data()};
            float* routs[2] = {ro0.data(), ro1.data()};
            reference->processReplacing(rins, routs, static_cast<int32_t>(kFrames));

            Channel a(kFrames), b(kFrames), o0(kFrames, 5.0f), o1(kFrames, 5.0f);
            a.assign(left.data());
            b.assign(right.data());
            float* ins[2] = {a.data(), b.data()};
            float* outs[2] = {o0.data(), o1.data()};
            float** inArray = ins;
            switch (c.layout) {
                case Layout::NullArray: inArray = nullptr; break;
                case Layout::NullLeft: ins[0] = nullptr; break;
                case Layout::NullRight: ins[1] = nullptr; break;
                case Layout::NullBoth: ins[0] = ins[1] = nullptr; break;
                case Layout::OneBufferForAll: ins[0] = ins[1] = outs[0] = outs[1] = a.data(); break;
                case Layout::InPlace:
                    outs[0] = a.data();
                    outs[1] = b.data();
                    break;
                case Layout::NullOutLeft: outs[0] = nullptr; break;
                case Layout::NullOutRight: outs[1] = nullptr; break;
            }
            subject->processReplacing(inArray, outs, static_cast<int32_t>(kFrames));
            ASSERT_TRUE(a.guardsIntact() && b.guardsIntact() && o0.guardsIntact() && o1.guardsIntact()) << c.name;

            for (size_t i = 0; i < kFrames; ++i) {
                const std::string at = std::string(c.name) + ", block " + std::to_string(block) + ", sample " +
                                       std::to_string(i);
                switch (c.layout) {
                    case Layout::OneBufferForAll:
                        ASSERT_EQ(ro1[i], a[i]) << at;
                        break;
                    case Layout::InPlace:
                        ASSERT_EQ(ro0[i], a[i]) << at;
                        ASSERT_EQ(ro1[i], b[i]) << at;
                        break;
                    case Layout::NullOutLeft:
                    case Layout::NullOutRight: {
                        // Without both outputs the engine writes nothing; the
                        // remaining output is cleared, never left stale.
                        const Channel& other = c.layout == Layout::NullOutLeft ? o1 : o0;
                        ASSERT_EQ(0.0f, other[i]) << at;
                        break;
                    }
                    default:
                        ASSERT_EQ(ro0[i], o0[i]) << at;
                        ASSERT_EQ(ro1[i], o1[i]) << at;
                        break;
                }
            }
        }
    }
}

// Out-of-range values through the parameter callback are clamped, NaN is
// ignored, and the blocks that follow stay finite and limited.
TEST_F(Misuse, ParameterWritesOutOfRangeAreClampedOrIgnored) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Write {
        float value;
        float stored;  // NaN: the cell keeps its previous value
    };
    const Write writes[] = {
        {inf, 1.0f},          {-inf, 0.0f},       {1e30f, 1.0f},
        {-1e30f, 0.0f},       {1.0000001f, 1.0f}, {std::numeric_limits<float>::quiet_NaN(), NAN},
        {hardening::bitsToFloat(0xFFC00001u), NAN},  // negative NaN
        {1e-45f, 1e-45f},
    };
    auto fx = create();
    fx->switchOn();
    for (const Write& w : writes) {
        for (int32_t p = 0; p < kNumParams; ++p) {
            const float before = fx->getParameter(p);
            fx->setParameter(p, w.value);
            const float after = fx->getParameter(p);
            if (std::isnan(w.stored))
                ASSERT_EQ(before, after) << "param " << p << " value " << w.value;
            else
                ASSERT_EQ(w.stored, after) << "param " << p << " value " << w.value;
        }
        // Output at its extremes too: bounded by the limit times Output.
        fx->setParameter(kBypass, 0.0f);
        checkedBlock(*fx, 256, 11, "after out-of-range writes");
        if (HasFatalFailure()) return;
    }
}

// Every voice with every combination of Output, Possession, Mix, Throat,
// Horde, Crypt, Rasp and Bypass at 0 and at 1, each from a reset so that the
// smoothed values start at their targets. With the wet signal mixed in the
// output stays within the limit scaled by Output; without it (Bypass, or
// Possession or Mix at 0) it is the input scaled by Output, unbounded.
TEST_F(Misuse, EveryVoiceWithCellsAtTheirExtremes) {
    constexpr int32_t kExtremeParams[] = {0, 2, 3, 4, 5, 6, 7, kBypass};  // all but Voice
    constexpr size_t kFrames = 1024;
    for (int32_t voice = 0; voice < 12; ++voice) {
        auto fx = create();
        fx->setSampleRate(48000.0f);
        fx->switchOn();
        for (uint32_t mask = 0; mask < 256; ++mask) {
            for (int k = 0; k < 8; ++k) fx->setParameter(kExtremeParams[k], (mask >> k) & 1u ? 1.0f : 0.0f);
            fx->setParameter(kVoice, static_cast<float>(voice) / 11.0f);
            ASSERT_TRUE(hardening::requestReset(*fx));
            const bool outputOn = (mask & 1u) != 0;
            const bool wet = (mask & 2u) && (mask & 4u) && !(mask & 128u);

            for (int block = 0; block < 2; ++block) {
                Channel inL(kFrames), inR(kFrames), outL(kFrames), outR(kFrames);
                hardening::fillLoud(inL.data(), kFrames, mask * 2u + static_cast<uint32_t>(block), kLoud);
                hardening::fillLoud(inR.data(), kFrames, mask * 3u + 1u, kLoud);
                float* ins[2] = {inL.data(), inR.data()};
                float* outs[2] = {outL.data(), outR.data()};
                fx->processReplacing(ins, outs, static_cast<int32_t>(kFrames));
                ASSERT_TRUE(outL.guardsIntact() && outR.guardsIntact());
                for (size_t i = 0; i < kFrames; ++i) {
                    const std::string at = "voice " + std::to_string(voice) + ", mask " + std::to_string(mask) +
                                           ", sample " + std::to_string(i);
                    ASSERT_TRUE(std::isfinite(outL[i]) && std::isfinite(outR[i])) << at;
                    if (wet) {
                        ASSERT_LE(std::fabs(outL[i]), outputOn ? kLimit : 0.0f) << at;
                        ASSERT_LE(std::fabs(outR[i]), outputOn ? kLimit : 0.0f) << at;
                    } else {
                        ASSERT_EQ(outputOn ? inL[i] : 0.0f, outL[i]) << at;
                        ASSERT_EQ(outputOn ? inR[i] : 0.0f, outR[i]) << at;
                    }
                }
            }
        }
    }
}

}  // namespace
