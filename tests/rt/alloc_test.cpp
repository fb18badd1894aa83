// Real-time safety of the built library: the C library's allocation functions
// are replaced in this executable (the plug-in, loaded with dlopen, binds to
// them) and forwarded to glibc's own. A counter armed around each block shows
// that processing allocates and frees nothing once the effect is prepared.
// The same hooks watch the record's allocation and can refuse large requests
// to starve the first preparation.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "lv2/ports.h"
#include "testhost/clap_host.h"
#include "testhost/lv2_host.h"
#include "testhost/test_host.h"
#include "testhost/vst3_host.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void __libc_free(void* p);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

struct Hooks {
    std::atomic<bool> armed{false};
    std::atomic<long> allocations{0};
    std::atomic<long> frees{0};
    // While armed: requests of at least this many bytes fail.
    std::atomic<size_t> refuseFrom{SIZE_MAX};
    // While armed: the last calloc and the last non-null free.
    std::atomic<size_t> lastCallocBytes{0};
    std::atomic<void*> lastCalloc{nullptr};
    std::atomic<void*> lastFree{nullptr};
};
Hooks hooks;

bool refused(size_t bytes) {
    if (!hooks.armed.load(std::memory_order_relaxed)) return false;
    hooks.allocations.fetch_add(1, std::memory_order_relaxed);
    return bytes >= hooks.refuseFrom.load(std::memory_order_relaxed);
}

// Counts what the code between arm() and the destructor allocates and frees.
class Armed {
public:
    explicit Armed(size_t refuseFrom = SIZE_MAX) {
        hooks.allocations = 0;
        hooks.frees = 0;
        hooks.lastCalloc = nullptr;
        hooks.lastCallocBytes = 0;
        hooks.lastFree = nullptr;
        hooks.refuseFrom = refuseFrom;
        hooks.armed = true;
    }
    ~Armed() { disarm(); }
    void disarm() {
        hooks.armed = false;
        hooks.refuseFrom = SIZE_MAX;
    }
};

}  // namespace

extern "C" {

void* malloc(size_t size) {
    if (refused(size)) return nullptr;
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    const size_t bytes = size != 0 && count > SIZE_MAX / size ? SIZE_MAX : count * size;
    if (refused(bytes)) return nullptr;
    void* p = __libc_calloc(count, size);
    if (hooks.armed.load(std::memory_order_relaxed)) {
        hooks.lastCalloc = p;
        hooks.lastCallocBytes = bytes;
    }
    return p;
}

void* realloc(void* p, size_t size) {
    if (refused(size)) return nullptr;
    return __libc_realloc(p, size);
}

void free(void* p) {
    if (p != nullptr && hooks.armed.load(std::memory_order_relaxed)) {
        hooks.frees.fetch_add(1, std::memory_order_relaxed);
        hooks.lastFree = p;
    }
    __libc_free(p);
}

void* memalign(size_t alignment, size_t size) {
    if (refused(size)) return nullptr;
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    if (refused(size)) return nullptr;
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    if (refused(size)) return ENOMEM;
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

}  // extern "C"

namespace {

constexpr int32_t kMaxBlock = 512;

struct Stereo {
    Stereo() : inL(kMaxBlock), inR(kMaxBlock), outL(kMaxBlock), outR(kMaxBlock) {
        for (int32_t i = 0; i < kMaxBlock; ++i) {
            inL[static_cast<size_t>(i)] = 0.4f * std::sin(0.05f * static_cast<float>(i));
            inR[static_cast<size_t>(i)] = 0.3f * std::sin(0.021f * static_cast<float>(i));
        }
        ins[0] = inL.data();
        ins[1] = inR.data();
        outs[0] = outL.data();
        outs[1] = outR.data();
    }
    std::vector<float> inL, inR, outL, outR;
    float* ins[2];
    float* outs[2];
};

TEST(RealTime, HooksSeeTheLibrarysAllocations) {
    ASSERT_TRUE(testhost::pluginUnderTest().ok()) << testhost::pluginUnderTest().error();
    testhost::HostScript host;
    testhost::Instance fx(testhost::pluginUnderTest(), &host);
    Stereo s;
    long firstBlock = 0;
    {
        Armed armed;
        fx.processReplacing(s.ins, s.outs, 64);  // the first block prepares: the two delay lines
        firstBlock = hooks.allocations;
    }
    EXPECT_GE(firstBlock, 2);
}

// After the first prepared block, blocks of every length up to twice the
// announced size, with parameter changes, program switch and state-load
// requests and event deliveries between them, neither allocate nor free.
TEST(RealTime, BlocksAllocateAndFreeNothing) {
    testhost::HostScript host;
    host.record = false;
    vst::VstTimeInfo time{};
    time.tempo = 140.0;
    time.flags = vst::kTimePlaying | vst::kTimeTempoValid | vst::kTimePpqValid;
    host.timeInfo = &time;
    testhost::Instance fx(testhost::pluginUnderTest(), &host);
    ASSERT_TRUE(fx.ok());
    fx.setSampleRate(48000.0f);
    fx.setBlockSize(256);
    fx.switchOn();
    const std::vector<uint8_t> chunk = fx.getChunk();
    ASSERT_FALSE(chunk.empty());

    vst::VstMidiEvent notes[3] = {};
    vst::VstEventList<3> list{};
    list.numEvents = 3;
    for (int i = 0; i < 3; ++i) {
        notes[i].type = vst::kEventTypeMidi;
        notes[i].byteSize = sizeof(vst::VstMidiEvent);
        notes[i].deltaFrames = 300 - 100 * i;
        notes[i].midiData[0] = 0x90;
        list.events[i] = reinterpret_cast<vst::VstEvent*>(&notes[i]);
    }

    Stereo s;
    fx.processReplacing(s.ins, s.outs, 256);

    const int blocks = 600;
    long allocations = 0, frees = 0;
    for (int b = 0; b < blocks; ++b) {
        fx.setParameter(b % 9, static_cast<float>((b * 7) % 12) / 11.0f);
        fx.setParameter(1, static_cast<float>(b % 12) / 11.0f);  // every voice in turn
        if (b % 5 == 0) fx.dispatch(vst::op::SetProgram, 0, 0);
        if (b % 7 == 0) {
            ASSERT_TRUE(fx.setChunk(chunk));
        }
        if (b % 3 == 0) fx.dispatch(vst::op::ProcessEvents, 0, 0, &list);
        const int32_t frames = b == 300 ? kMaxBlock : 1 + (b * 37) % 256;
        time.samplePos += frames;
        Armed armed;
        fx.processReplacing(s.ins, s.outs, frames);
        armed.disarm();
        allocations += hooks.allocations;
        frees += hooks.frees;
    }
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(frees, 0);
    for (float v : s.outL) ASSERT_TRUE(std::isfinite(v));
    std::printf("[ alloc   ] %d blocks: %ld allocations, %ld frees\n", blocks, allocations, frees);
}

// A new sample rate or block size prepares again at the next block; the
// lines keep their storage.
TEST(RealTime, PreparingAgainAllocatesNothing) {
    testhost::HostScript host;
    testhost::Instance fx(testhost::pluginUnderTest(), &host);
    Stereo s;
    fx.processReplacing(s.ins, s.outs, 128);
    for (const float rate : {96000.0f, 22050.0f, 192000.0f, 44100.0f}) {
        fx.setSampleRate(rate);
        fx.setBlockSize(64);
        Armed armed;
        fx.processReplacing(s.ins, s.outs, 64);
        armed.disarm();
        EXPECT_EQ(hooks.allocations, 0) << rate;
        EXPECT_EQ(hooks.frees, 0) << rate;
    }
}

TEST(Entry, RefusedHostAllocatesNothing) {
    ASSERT_TRUE(testhost::pluginUnderTest().ok());
    testhost::HostScript host;
    host.versionAnswer = 0;
    Armed armed;
    testhost::Instance fx(testhost::pluginUnderTest(), &host);
    armed.disarm();
    EXPECT_FALSE(fx.ok());
    EXPECT_EQ(hooks.allocations, 0);
}

// The record is one zeroed allocation of the record's size, and the close
// request frees exactly it.
TEST(Entry, RecordIsOneZeroedAllocationFreedAtClose) {
    vst::AEffect* effect = nullptr;
    {
        Armed armed;
        effect = testhost::pluginUnderTest().entry()(nullptr);
        armed.disarm();
        ASSERT_NE(effect, nullptr);
        EXPECT_EQ(hooks.lastCalloc.load(), static_cast<void*>(effect));
        EXPECT_EQ(hooks.lastCallocBytes.load(), testhost::nativeLayout().size);
    }
    {
        Armed armed;
        effect->dispatcher(effect, vst::op::Close, 0, 0, nullptr, 0.0f);
        armed.disarm();
        EXPECT_EQ(hooks.lastFree.load(), static_cast<void*>(effect)) << "the record is freed last";
        EXPECT_EQ(hooks.allocations, 0);
    }
}

// When the first preparation cannot get its lines, the block is silence in
// every output, in-place ones included, and the next block prepares again.
TEST(RealTime, StarvedFirstPreparationGivesSilenceAndIsRetried) {
    testhost::HostScript host;
    testhost::Instance fx(testhost::pluginUnderTest(), &host);
    fx.setParameter(8, 1.0f);  // Bypass: once prepared, the input comes through unchanged
    Stereo s;
    const int32_t n = 128;
    std::vector<float> inPlace(s.inL.begin(), s.inL.begin() + n);
    float* ins[2] = {inPlace.data(), s.inR.data()};
    float* outs[2] = {inPlace.data(), s.outR.data()};
    std::fill(s.outR.begin(), s.outR.end(), 5.0f);
    {
        Armed armed(64 * 1024);
        fx.processReplacing(ins, outs, n);
    }
    EXPECT_EQ(inPlace, std::vector<float>(n, 0.0f));
    EXPECT_EQ(std::vector<float>(s.outR.begin(), s.outR.begin() + n), std::vector<float>(n, 0.0f));

    long retried = 0;
    {
        Armed armed;
        fx.processReplacing(s.ins, s.outs, n);
        retried = hooks.allocations;
    }
    EXPECT_GE(retried, 2) << "the lines are allocated by the next block";
    EXPECT_EQ(std::vector<float>(s.outL.begin(), s.outL.begin() + n), std::vector<float>(s.inL.begin(), s.inL.begin() + n));
    EXPECT_EQ(std::vector<float>(s.outR.begin(), s.outR.begin() + n), std::vector<float>(s.inR.begin(), s.inR.begin() + n));
}

// An LV2 plug-in of the bundle: instantiate is its only call that
// allocates. Connecting, switching on and off, and running blocks of every
// length with every control moving (`move` sets them for a block; out of
// range and NaN included) allocate and free nothing.
template <typename Move>
void expectLv2RunAllocatesNothing(const char* uri, float* controls, uint32_t numControls, uint32_t firstAudio,
                                  long leastAtInstantiate, Move move) {
    ASSERT_TRUE(testhost::lv2UnderTest().ok()) << testhost::lv2UnderTest().error();
    long instantiated = 0;
    std::unique_ptr<testhost::Lv2Instance> fx;
    {
        Armed armed;
        fx = std::make_unique<testhost::Lv2Instance>(testhost::lv2UnderTest(), uri, 48000.0);
        instantiated = hooks.allocations;
    }
    ASSERT_TRUE(fx->ok());
    EXPECT_GE(instantiated, leastAtInstantiate);

    Stereo s;
    long allocations = 0, frees = 0;
    const auto count = [&] {
        allocations += hooks.allocations;
        frees += hooks.frees;
    };
    {
        Armed armed;
        for (uint32_t i = 0; i < numControls; ++i) fx->connect(i, &controls[i]);
        fx->connect(firstAudio, s.inL.data());
        fx->connect(firstAudio + 1, s.inR.data());
        fx->connect(firstAudio + 2, s.outL.data());
        fx->connect(firstAudio + 3, s.outR.data());
        fx->activate();
        armed.disarm();
        count();
    }
    const float odd[] = {NAN, -20.0f, 1e9f, INFINITY};
    for (int b = 0; b < 600; ++b) {
        move(b);
        if (b % 11 == 0) controls[static_cast<uint32_t>(b / 11) % numControls] = odd[(b / 11) % 4];
        const uint32_t frames = b == 300 ? 0u : static_cast<uint32_t>(1 + (b * 53) % kMaxBlock);
        Armed armed;
        fx->run(frames);
        if (b == 400) {
            fx->deactivate();
            fx->activate();
        }
        armed.disarm();
        count();
    }
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(frees, 0);
    for (float v : s.outL) ASSERT_TRUE(std::isfinite(v));
    std::printf("[ alloc   ] LV2 %s: 600 runs: %ld allocations, %ld frees\n", uri, allocations, frees);
}

TEST(RealTime, Lv2RunAllocatesNothing) {
    float controls[lv2port::kNumControls] = {100, 0, 85, 95, 60, 46, 33, 1, 0};
    // The effect's instance comes with its delay lines.
    expectLv2RunAllocatesNothing(lv2port::kPluginUri, controls, lv2port::kNumControls, lv2port::kInputLeft, 2,
                                 [&](int b) {
                                     controls[b % 9] = static_cast<float>((b * 37) % 101);
                                     controls[1] = static_cast<float>(b % 12);  // every voice in turn
                                 });
}

// The gate switched on and off, its threshold swept across the signal's
// level so that it opens, holds and lets go, and every time changing.
TEST(RealTime, Lv2GateRunAllocatesNothing) {
    float controls[lv2port::gate::kNumControls] = {1, -45, 6, 100, 150};
    expectLv2RunAllocatesNothing(lv2port::gate::kUri, controls, lv2port::gate::kNumControls,
                                 lv2port::gate::kInputLeft, 1, [&](int b) {
                                     controls[gravemaw::kGateEnabled] = b % 97 < 90 ? 1.0f : 0.0f;
                                     controls[gravemaw::kGateThreshold] = -80.0f + static_cast<float>((b * 7) % 81);
                                     controls[gravemaw::kGateHysteresis] = static_cast<float>(b % 21);
                                     controls[gravemaw::kGateHold] = static_cast<float>((b * 13) % 300);
                                     controls[gravemaw::kGateRelease] = 10.0f + static_cast<float>((b * 29) % 500);
                                 });
}

// A CLAP plug-in of the binary: activation is its only call that
// allocates. Processing blocks of every length (past the announced one
// too), with parameter events inside them (out of range and NaN included),
// a transport, a mono input, resets, flushes and state loads between them,
// allocates and frees nothing.
template <typename Move>
void expectClapProcessAllocatesNothing(const char* id, uint32_t numParams, long leastAtActivate, Move move) {
    ASSERT_TRUE(testhost::clapUnderTest().ok()) << testhost::clapUnderTest().error();
    testhost::ClapInstance fx(testhost::clapUnderTest(), id);
    ASSERT_TRUE(fx.ok());
    long activated = 0;
    {
        Armed armed;
        ASSERT_TRUE(fx.activate(48000.0, 1, 256));
        activated = hooks.allocations;
    }
    EXPECT_GE(activated, leastAtActivate);
    const std::vector<uint8_t> state = fx.saveState();
    ASSERT_FALSE(state.empty());

    clap::EventTransport transport{};
    transport.header.size = sizeof transport;
    transport.header.type = clap::kEventTransport;
    transport.flags = clap::kTransportHasTempo | clap::kTransportIsPlaying | clap::kTransportHasSecondsTimeline;
    transport.tempo = 140.0;
    Stereo s;
    testhost::EventList events, flushed;
    const double odd[] = {NAN, -20.0, 1e300, INFINITY};
    long allocations = 0, frees = 0;
    for (int b = 0; b < 600; ++b) {
        const uint32_t frames = b == 300 ? kMaxBlock : static_cast<uint32_t>(1 + (b * 53) % 256);
        events.clear();
        move(b, frames, events);
        if (b % 11 == 0)
            events.add(testhost::paramEvent(frames / 2, static_cast<clap::Id>(b / 11) % numParams, odd[(b / 11) % 4]));
        if (b % 7 == 0) {
            ASSERT_TRUE(fx.loadState(state));
        }
        if (b % 13 == 0) {
            flushed.clear();
            flushed.add(testhost::paramEvent(0, static_cast<clap::Id>(b) % numParams, static_cast<double>(b % 3)));
            fx.params()->flush(fx.plugin(), flushed.list(), nullptr);
        }
        transport.songPosSeconds += static_cast<int64_t>(frames) * 44739;
        Armed armed;
        const clap::ProcessStatus status =
            fx.process(s.ins[0], b % 5 == 0 ? nullptr : s.ins[1], s.outs[0], s.outs[1], frames, &events, &transport);
        if (b == 400) fx.reset();
        armed.disarm();
        ASSERT_EQ(status, clap::kProcessContinue);
        allocations += hooks.allocations;
        frees += hooks.frees;
    }
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(frees, 0);
    for (float v : s.outL) ASSERT_TRUE(std::isfinite(v));
    std::printf("[ alloc   ] CLAP %s: 600 blocks: %ld allocations, %ld frees\n", id, allocations, frees);
}

TEST(RealTime, ClapProcessAllocatesNothing) {
    // The effect's activation comes with its delay lines.
    expectClapProcessAllocatesNothing(testhost::kClapEffectId, gravemaw::kNumParams, 2,
                                      [](int b, uint32_t frames, testhost::EventList& events) {
                                          events.add(testhost::paramEvent(0, static_cast<clap::Id>(b % 9),
                                                                          static_cast<double>((b * 37) % 101)));
                                          // Every voice in turn, mid-block.
                                          events.add(testhost::paramEvent(frames / 3, 1, static_cast<double>(b % 12)));
                                      });
}

TEST(RealTime, ClapGateProcessAllocatesNothing) {
    expectClapProcessAllocatesNothing(testhost::kClapGateId, gravemaw::kNumGateParams, 0,
                                      [](int b, uint32_t frames, testhost::EventList& events) {
                                          events.add(testhost::paramEvent(0, gravemaw::kGateEnabled, b % 97 < 90 ? 1.0 : 0.0));
                                          events.add(testhost::paramEvent(frames / 2, gravemaw::kGateThreshold,
                                                                          -80.0 + static_cast<double>((b * 7) % 81)));
                                          events.add(testhost::paramEvent(frames - 1, gravemaw::kGateRelease,
                                                                          10.0 + static_cast<double>((b * 29) % 500)));
                                      });
}

// A VST3 instance: switching on is its only call that allocates (before it,
// a block is silence and allocates nothing either). Blocks of every length
// up to twice the announced size, with every parameter moving through the
// block's queues (out of range and NaN included), factory presets chosen in
// blocks and state loads between them, allocate and free nothing.
void expectVst3ProcessAllocatesNothing(const char* name, int32_t numParams, bool presets) {
    ASSERT_TRUE(testhost::vst3UnderTest().ok()) << testhost::vst3UnderTest().error();
    testhost::Vst3Instance fx(testhost::vst3UnderTest(), name);
    ASSERT_TRUE(fx.ok());
    Stereo s;
    {
        Armed armed;
        EXPECT_EQ(fx.process(s.inL.data(), s.inR.data(), s.outL.data(), s.outR.data(), 256), vst3::kNotInitialized);
        armed.disarm();
        EXPECT_EQ(hooks.allocations, 0) << "a block before switch-on";
    }
    ASSERT_EQ(fx.setup(48000.0, kMaxBlock / 2), vst3::kResultOk);
    long switchedOn = 0;
    {
        Armed armed;
        ASSERT_EQ(fx.activate(true), vst3::kResultOk);
        switchedOn = hooks.allocations;
    }
    if (presets) {
        EXPECT_GE(switchedOn, 2) << "the delay lines";
    }
    const std::vector<uint8_t> state = fx.state();
    ASSERT_FALSE(state.empty());

    testhost::ParamChanges changes;
    const double odd[] = {NAN, -3.0, 40.0, INFINITY};
    long allocations = 0, frees = 0;
    for (int b = 0; b < 600; ++b) {
        changes.clear();
        changes.add(static_cast<vst3::ParamID>(b % numParams), 0, static_cast<double>((b * 37) % 101) / 100.0);
        if (presets) changes.add(1, 3, static_cast<double>(b % 12) / 11.0);  // every voice in turn
        if (presets && b % 5 == 0) changes.add(static_cast<vst3::ParamID>(numParams), 0, (b / 5 % 5) / 4.0);
        if (b % 11 == 0) changes.add(static_cast<vst3::ParamID>((b / 11) % numParams), 0, odd[(b / 11) % 4]);
        if (b % 7 == 0) {
            ASSERT_EQ(fx.setState(state), vst3::kResultOk);
        }
        const int32_t frames = b == 300 ? kMaxBlock : 1 + (b * 53) % kMaxBlock;
        Armed armed;
        fx.process(s.inL.data(), s.inR.data(), s.outL.data(), s.outR.data(), frames, &changes);
        fx.processor->vtbl->getTailSamples(fx.processor);
        armed.disarm();
        allocations += hooks.allocations;
        frees += hooks.frees;
    }
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(frees, 0);
    for (float v : s.outL) ASSERT_TRUE(std::isfinite(v));
    std::printf("[ alloc   ] VST3 %s: 600 blocks: %ld allocations, %ld frees\n", name, allocations, frees);
}

TEST(RealTime, Vst3ProcessAllocatesNothing) { expectVst3ProcessAllocatesNothing("Gravemaw", 9, true); }

TEST(RealTime, Vst3GateProcessAllocatesNothing) {
    expectVst3ProcessAllocatesNothing("Gravemaw Gate", gravemaw::kNumGateParams, false);
}

}  // namespace
