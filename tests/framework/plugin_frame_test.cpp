// The Plugin base's lifecycle and the audio block frame, driven through an
// effect record as a host drives it, with a small effect that records every
// hook the framework calls.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "framework/fp_control.h"
#include "framework/plugin.h"
#include "vst2/aeffect.h"
#include "vst2/host_link.h"

// Runs an ovra::Plugin through a vst::AEffect record and compares what the framework did with what
// a host should see. A Rig joins a Probe, a record and a callback link, using the callbacks taken
// once from a record that VSTPluginMain made. Probe logs the hooks it receives, while hostCallback
// logs the requests going the other way into the HostSide that the global pointer names. That
// pointer must be set before a Rig with a callback runs a block, which the Frame fixture does.
// Tests send opcodes, run blocks and then read both logs.
extern "C" vst::AEffect* VSTPluginMain(vst::HostCallback host);

namespace {

using Log = std::vector<std::string>;

// True when a denormal result and a denormal input both come out as zero.
__attribute__((noinline)) bool denormalsFlush() {
    // The volatile reads keep the compiler from working out the products while building, where the
    // floating-point mode of the running thread would play no part.
    volatile float tiny = 1e-30f;
    volatile float small = 1e-10f;
    volatile float denormal = 1e-40f;
    const float product = tiny * small;            // 1e-40 would be denormal
    // 1e-40 times 2^30 is about 1.07e-31, well inside the normal range, so a zero here can only
    // come from the input being flushed. The product above tests the flushing of results instead.
    const float scaled = denormal * 1073741824.0f;  // a normal number unless the input reads as 0
    return product == 0.0f && scaled == 0.0f;
}

// An effect with one parameter on 0..100 whose default 85 puts its cell at 0.85, and with two
// programs. The log, prepares and changes lists grow over the whole test, while the context,
// events and outputs hold the latest process call only.
class Probe : public ovra::Plugin {
public:
    Probe() {
        name = "Probe";
        vendor = "Tests";
        ovra::ParamInfo level;
        level.id = "level";
        level.name = "Level";
        level.maxValue = 100.0f;
        level.defaultValue = 85.0f;
        addParameter(level);
        programs.push_back({"Low", {10.0f}});
        programs.push_back({"High", {90.0f}});
    }

    bool prepare(double rate, int32_t maxBlock) override {
        // Logged before the result is decided, so a failed attempt shows up in the log too and
        // retries can be counted.
        log.push_back("prepare");
        prepares.emplace_back(rate, maxBlock);
        return !failPrepare;
    }
    void reset() override { log.push_back("reset"); }
    void process(ovra::ProcessContext& c) override {
        log.push_back("process");
        // This copies the structure but not the arrays its pointers name. The events and the
        // output samples are therefore copied separately below, so a test can look at them after
        // the block.
        context = c;
        events.assign(c.events, c.events + c.numEvents);
        outputsAtEntry.clear();
        for (int32_t ch = 0; ch < c.numOutputs; ++ch) {
            const float* out = c.outputs[ch];
            // A null channel is stored as an empty vector, which keeps the channel numbers in step
            // and differs from a channel full of zeros.
            outputsAtEntry.push_back(out != nullptr ? std::vector<float>(out, out + c.numSamples) : std::vector<float>());
        }
        // The register has to be read here because the flush bits are in force only while the
        // block runs.
        fpInProcess = ovra::readFpControl();
        flushedInProcess = denormalsFlush();
        // The list is not emptied here, so the same events go out with each block until the test
        // clears it.
        for (const ovra::MidiEvent& e : toSend) outEvents[numOutEvents++] = e;
    }
    void parameterChanged(int32_t index, float plain) override { changes.emplace_back(index, plain); }

    bool failPrepare = false;
    std::vector<ovra::MidiEvent> toSend;

    Log log;
    std::vector<std::pair<double, int32_t>> prepares;
    std::vector<std::pair<int32_t, float>> changes;
    ovra::ProcessContext context{};
    std::vector<ovra::MidiEvent> events;
    std::vector<std::vector<float>> outputsAtEntry;
    ovra::FpControlWord fpInProcess = 0;
    bool flushedInProcess = false;
};

// What the host callback was asked, and what it answers.
struct HostSide {
    struct Call {
        vst::AEffect* effect;
        int32_t opcode, index;
        intptr_t value;
        void* ptr;
        float opt;
    };
    std::vector<Call> calls;
    // The answer to GetTime; null stands for a host that gives no time record.
    vst::VstTimeInfo* time = nullptr;
    // Starts at -1 so that a list that never came can be told from a list with no events.
    int32_t flushedCount = -1;
    intptr_t flushedReserved = -1;
    std::vector<vst::VstMidiEvent> flushed;

    int count(int32_t opcode) const {
        int n = 0;
        for (const Call& c : calls) n += c.opcode == opcode;
        return n;
    }
};
// A host callback is a plain function without a user pointer, so it finds its data through this
// global. It is null outside the Frame fixture, and hostCallback uses it without a check.
HostSide* host = nullptr;

intptr_t hostCallback(vst::AEffect* effect, int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt) {
    host->calls.push_back({effect, opcode, index, value, ptr, opt});
    if (opcode == vst::hostop::GetTime) return reinterpret_cast<intptr_t>(host->time);
    // The events are copied by value, so they can be compared after the block has returned and its
    // list may be gone.
    if (opcode == vst::hostop::ProcessEvents) {
        // The list's capacity is only part of the type here; the loop reads no further than
        // numEvents.
        const auto* list = static_cast<const vst::VstEventList<ovra::kMaxEvents + 2>*>(ptr);
        host->flushedCount = list->numEvents;
        host->flushedReserved = list->reserved;
        for (int32_t i = 0; i < list->numEvents; ++i)
            host->flushed.push_back(*reinterpret_cast<const vst::VstMidiEvent*>(list->events[i]));
    }
    return 0;
}

// The callbacks the library's entry point stores in a record.
struct EntryCallbacks {
    vst::DispatcherProc dispatcher;
    vst::SetParameterProc setParameter;
    vst::GetParameterProc getParameter;
    vst::ProcessProc processReplacing;
};
// Made on first use by creating an effect without a host, copying its four function pointers and
// closing it. The pointers name functions, not parts of the record, so they stay usable after
// Close.
const EntryCallbacks& entryCallbacks() {
    static const EntryCallbacks cb = [] {
        vst::AEffect* e = VSTPluginMain(nullptr);
        const EntryCallbacks c{e->dispatcher, e->setParameter, e->getParameter, e->processReplacing};
        e->dispatcher(e, vst::op::Close, 0, 0, nullptr, 0.0f);
        return c;
    }();
    return cb;
}

// Answers 1 to each request and touches no shared state, so the entry test can use it without the
// fixture, where hostCallback would find a null pointer.
intptr_t acceptingHost(vst::AEffect*, int32_t, int32_t, intptr_t, void*, float) { return 1; }

// The entry point links the record and the effect object both ways and keeps
// the host's callback, or none.
TEST(Entry, LinksRecordObjectAndHostCallback) {
    // The link object must exist in both rounds; without a host only the callback inside it is
    // null.
    for (const vst::HostCallback callback : {vst::HostCallback{nullptr}, vst::HostCallback{acceptingHost}}) {
        vst::AEffect* e = VSTPluginMain(callback);
        ASSERT_NE(e, nullptr);
        const auto* p = static_cast<const ovra::Plugin*>(e->object);
        ASSERT_NE(p, nullptr);
        const auto* link = static_cast<const vst::CallbackLink*>(p->host);
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(link->effect(), e);
        EXPECT_EQ(link->callback(), callback);
        EXPECT_EQ(e->numParams, p->numParams());
        // Close comes last because the record, the effect and the link are all read above it.
        e->dispatcher(e, vst::op::Close, 0, 0, nullptr, 0.0f);
    }
}

// A probe effect behind a record laid out as the entry point lays it out.
struct Rig {
    // Members are set up in the order fx, record, link, so the record exists when the link
    // receives its address. Either half of the link can be left out to test a framework that
    // cannot ask the host. The record, the effect and the link point at one another inside this
    // object, so a Rig must not be copied or moved.
    explicit Rig(bool withHost = true, bool withRecord = true)
        : link(withRecord ? &record : nullptr, withHost ? hostCallback : nullptr) {
        const EntryCallbacks& cb = entryCallbacks();
        record.magic = vst::kEffectMagic;
        record.dispatcher = cb.dispatcher;
        record.setParameter = cb.setParameter;
        record.getParameter = cb.getParameter;
        record.processReplacing = cb.processReplacing;
        record.numParams = fx.numParams();
        record.object = &fx;
        fx.host = &link;
    }
    void block(float** in, float** out, int32_t frames) { record.processReplacing(&record, in, out, frames); }
    intptr_t dispatch(int32_t opcode, int32_t index = 0, intptr_t value = 0, void* ptr = nullptr, float opt = 0.0f) {
        return record.dispatcher(&record, opcode, index, value, ptr, opt);
    }

    Probe fx;
    vst::AEffect record{};
    vst::CallbackLink link;
};

// Two channels of `frames` samples, inputs and separate outputs.
struct Buffers {
    // The right input is the negated left one, and outputs start at 7.0, so samples the framework
    // left alone can be told from cleared ones and from the inputs.
    explicit Buffers(int32_t frames, float in = 0.25f, float out = 7.0f)
        : inL(frames, in), inR(frames, -in), outL(frames, out), outR(frames, out) {}
    // The pointers are filled in anew on each call and live in this object, so the returned array
    // is valid only as long as the Buffers is.
    float** in() {
        ins[0] = inL.data();
        ins[1] = inR.data();
        return ins;
    }
    float** out() {
        outs[0] = outL.data();
        outs[1] = outR.data();
        return outs;
    }
    std::vector<float> inL, inR, outL, outR;
    float* ins[2];
    float* outs[2];
};

class Frame : public ::testing::Test {
protected:
    // Each test gets its own HostSide, so no calls carry over from one test to the next.
    void SetUp() override { host = &side; }
    void TearDown() override { host = nullptr; }
    HostSide side;
};

using Lifecycle = Frame;

TEST_F(Lifecycle, FirstBlockWithoutSwitchOnPreparesWithTheDefaults) {
    Rig rig;
    Buffers b(64);
    rig.block(b.in(), b.out(), 64);
    rig.block(b.in(), b.out(), 64);
    // The first block prepares by itself and the second does not. No reset appears, since neither
    // a switch-on nor a request asked for one.
    EXPECT_EQ(rig.fx.log, (Log{"prepare", "process", "process"}));
    // The defaults are 44100 and 128; the shorter block of 64 does not lower the prepared size.
    EXPECT_EQ(rig.fx.prepares, (std::vector<std::pair<double, int32_t>>{{44100.0, 128}}));
    EXPECT_EQ(rig.fx.blockSize, 128);
    EXPECT_EQ(rig.fx.context.sampleRate, 44100.0);
    EXPECT_EQ(rig.fx.context.numSamples, 64);
    EXPECT_EQ(rig.fx.context.numInputs, 2);
    EXPECT_EQ(rig.fx.context.numOutputs, 2);
}

TEST_F(Lifecycle, BlockSizeZeroPreparesWithTheBlocksOwnCount) {
    Rig rig;
    // With a size of 0 there is nothing to prepare for in advance, so the first block's 200 frames
    // become the block size.
    rig.dispatch(vst::op::SetBlockSize, 0, 0);
    Buffers b(200);
    rig.block(b.in(), b.out(), 200);
    EXPECT_EQ(rig.fx.prepares, (std::vector<std::pair<double, int32_t>>{{44100.0, 200}}));
    EXPECT_EQ(rig.fx.blockSize, 200);
}

TEST_F(Lifecycle, LongerBlockRaisesBlockSizeWithoutPreparing) {
    Rig rig;
    rig.dispatch(vst::op::MainsChanged, 0, 1);
    Buffers b(512);
    rig.block(b.in(), b.out(), 512);
    rig.block(b.in(), b.out(), 300);
    // The 512-frame block raises the size from 128, and the 300-frame block after it does not
    // lower it. The log shows a single prepare, so an effect has to cope with blocks longer than
    // the size it was prepared with.
    EXPECT_EQ(rig.fx.blockSize, 512);
    EXPECT_EQ(rig.fx.log, (Log{"prepare", "reset", "process", "process"}));
}

TEST_F(Lifecycle, RateChangesBeforeSwitchOnPrepareOnceWithTheLastRate) {
    Rig rig;
    // The rate travels in the float argument and the block size in the integer value.
    rig.dispatch(vst::op::SetSampleRate, 0, 0, nullptr, 48000.0f);
    rig.dispatch(vst::op::SetSampleRate, 0, 0, nullptr, 96000.0f);
    rig.dispatch(vst::op::SetBlockSize, 0, 256);
    EXPECT_TRUE(rig.fx.log.empty());
    rig.dispatch(vst::op::MainsChanged, 0, 1);
    Buffers b(32);
    rig.block(b.in(), b.out(), 32);
    // The rate 48000 never reaches prepare, because changes are only stored until the switch-on.
    EXPECT_EQ(rig.fx.prepares, (std::vector<std::pair<double, int32_t>>{{96000.0, 256}}));
    EXPECT_EQ(rig.fx.log, (Log{"prepare", "reset", "process"}));
    EXPECT_EQ(rig.fx.context.sampleRate, 96000.0);
}

TEST_F(Lifecycle, RateOrBlockSizeChangePreparesAgainAtTheNextBlock) {
    for (const int32_t opcode : {vst::op::SetSampleRate, vst::op::SetBlockSize}) {
        Rig rig;
        Buffers b(16);
        rig.block(b.in(), b.out(), 16);
        // One call serves both opcodes: the rate change uses the 48000 and ignores the 64, the
        // size change does the reverse. The pair expected below therefore differs from the
        // defaults in one half only.
        rig.dispatch(opcode, 0, 64, nullptr, 48000.0f);
        EXPECT_EQ(rig.fx.prepares.size(), 1u) << "a change alone never prepares";
        rig.block(b.in(), b.out(), 16);
        rig.block(b.in(), b.out(), 16);
        // Two blocks ran after the change, yet only one more prepare is expected, so the first of
        // them has settled it.
        ASSERT_EQ(rig.fx.prepares.size(), 2u) << opcode;
        EXPECT_EQ(rig.fx.prepares[1], opcode == vst::op::SetSampleRate ? std::make_pair(48000.0, 128)
                                                                     : std::make_pair(44100.0, 64));
    }
}

TEST_F(Lifecycle, SwitchOnResetsEveryTimeAndDropsQueuedEvents) {
    Rig rig;
    rig.dispatch(vst::op::MainsChanged, 0, 1);
    vst::VstMidiEvent note{};
    note.type = vst::kEventTypeMidi;
    note.byteSize = sizeof note;
    note.midiData[0] = 0x90;
    vst::VstEventList<2> list{};
    list.numEvents = 1;
    list.events[0] = reinterpret_cast<vst::VstEvent*>(&note);
    rig.dispatch(vst::op::ProcessEvents, 0, 0, &list);
    ASSERT_EQ(rig.fx.numInEvents, 1);

    rig.dispatch(vst::op::MainsChanged, 0, 0);  // switching off does nothing
    EXPECT_EQ(rig.fx.numInEvents, 1);
    rig.dispatch(vst::op::MainsChanged, 0, 1);
    // The second switch-on resets without preparing, since neither the rate nor the block size
    // changed in between.
    EXPECT_EQ(rig.fx.log, (Log{"prepare", "reset", "reset"}));
    EXPECT_EQ(rig.fx.numInEvents, 0);

    Buffers b(16);
    rig.block(b.in(), b.out(), 16);
    // Checks the queue from the effect's side as well: the note sent before the switch-on must not
    // sound after it.
    EXPECT_TRUE(rig.fx.events.empty());
}

TEST_F(Lifecycle, RequestedResetRunsOnceBeforeTheNextProcess) {
    struct Request {
        const char* what;
        void (*make)(Rig&);
    };
    const Request requests[] = {
        {"program switch", [](Rig& r) { r.dispatch(vst::op::SetProgram, 0, 1); }},
        {"state load",
         [](Rig& r) {
             // GetChunk returns the size and writes the address of the effect's own data. The
             // bytes are copied before they are handed back, so the load does not read from a
             // buffer the effect still owns.
             void* data = nullptr;
             const intptr_t size = r.dispatch(vst::op::GetChunk, 0, 0, &data);
             const std::vector<uint8_t> chunk(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
             ASSERT_EQ(r.dispatch(vst::op::SetChunk, 0, size, const_cast<uint8_t*>(chunk.data())), 1);
         }},
    };
    for (const Request& request : requests) {
        SCOPED_TRACE(request.what);
        Rig rig;
        Buffers b(16);
        rig.block(b.in(), b.out(), 16);
        request.make(rig);
        rig.block(b.in(), b.out(), 16);
        rig.block(b.in(), b.out(), 16);
        // The reset stands once, between the first and second process, and not before the third,
        // so the request is used up. There is no second prepare either.
        EXPECT_EQ(rig.fx.log, (Log{"prepare", "process", "reset", "process", "process"}));
    }
}

TEST_F(Lifecycle, CallsWithoutFramesOrOutputsOrObjectDoNothing) {
    Rig rig;
    // The pending reset is the marker of this test: a call that does nothing must not use it up.
    rig.dispatch(vst::op::SetProgram, 0, 1);  // a reset is pending
    Buffers b(8);
    rig.block(b.in(), b.out(), 0);
    rig.block(b.in(), b.out(), -5);
    rig.block(b.in(), nullptr, 8);
    EXPECT_TRUE(rig.fx.log.empty());
    // The host must not even be asked for the time, so these calls return before the frame starts.
    EXPECT_EQ(side.count(vst::hostop::GetTime), 0);
    EXPECT_EQ(b.outL, std::vector<float>(8, 7.0f));
    EXPECT_FALSE(rig.fx.prepared);
    EXPECT_TRUE(rig.fx.resetPending.load());

    // Drops anything the program switch reported, so that an empty list below speaks for
    // setParameter alone.
    rig.fx.changes.clear();
    // With no object behind the record, getParameter answers 0 and so does the dispatcher, even
    // for the version query.
    rig.record.object = nullptr;
    rig.block(b.in(), b.out(), 8);
    rig.record.setParameter(&rig.record, 0, 0.5f);
    EXPECT_EQ(rig.record.getParameter(&rig.record, 0), 0.0f);
    EXPECT_EQ(rig.record.dispatcher(&rig.record, vst::op::GetVstVersion, 0, 0, nullptr, 0.0f), 0);
    EXPECT_TRUE(rig.fx.log.empty());
    EXPECT_TRUE(rig.fx.changes.empty());
    rig.record.object = &rig.fx;

    // With the object back, one frame is enough to prepare and to run the reset that has been
    // waiting since the start.
    rig.block(b.in(), b.out(), 1);
    EXPECT_EQ(rig.fx.log, (Log{"prepare", "reset", "process"}));
}

TEST_F(Lifecycle, FailedPrepareSilencesEveryOutputAndIsRetried) {
    Rig rig;
    rig.fx.failPrepare = true;
    // Requests a reset so that the test can show it outlasting a failed prepare.
    rig.dispatch(vst::op::SetProgram, 0, 1);
    const int32_t n = 32;
    Buffers b(n);
    float* outs[2] = {b.inL.data(), b.outR.data()};  // left in place
    rig.block(b.in(), outs, n);
    EXPECT_EQ(b.inL, std::vector<float>(n, 0.0f)) << "an in-place output is silenced too";
    EXPECT_EQ(b.outR, std::vector<float>(n, 0.0f));
    // Neither reset nor process may run on an effect that is not prepared. The reset stays pending
    // and follows the successful prepare below.
    EXPECT_EQ(rig.fx.log, (Log{"prepare"}));
    EXPECT_FALSE(rig.fx.prepared);

    rig.fx.failPrepare = false;
    rig.block(b.in(), b.out(), n);
    EXPECT_EQ(rig.fx.log, (Log{"prepare", "prepare", "reset", "process"}));
    EXPECT_TRUE(rig.fx.prepared);
}

TEST_F(Lifecycle, ParameterCallbacksClampStoreAndReport) {
    struct Case {
        int32_t index;
        float value;
        float stored;  // cell 0 afterwards
        bool reported;
        float plain;
    };
    // Values clamp to 0..1 before they are stored and reported in plain units: 1.5 becomes 1.0 and
    // arrives as 100. A NaN, or an index other than 0, leaves the cell at its default 0.85 and
    // reports nothing.
    const Case cases[] = {
        {0, 0.5f, 0.5f, true, 50.0f},   {0, 1.5f, 1.0f, true, 100.0f}, {0, -0.25f, 0.0f, true, 0.0f},
        {0, NAN, 0.85f, false, 0.0f},   {-1, 0.3f, 0.85f, false, 0.0f}, {1, 0.3f, 0.85f, false, 0.0f},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.record.setParameter(&rig.record, c.index, c.value);
        SCOPED_TRACE(std::to_string(c.index) + " " + std::to_string(c.value));
        EXPECT_EQ(rig.record.getParameter(&rig.record, 0), c.stored);
        // Reading an index that does not exist gives 0, whatever cell 0 holds.
        EXPECT_EQ(rig.record.getParameter(&rig.record, c.index), c.index == 0 ? c.stored : 0.0f);
        if (c.reported) {
            EXPECT_EQ(rig.fx.changes, (std::vector<std::pair<int32_t, float>>{{c.index, c.plain}}));
        } else {
            EXPECT_TRUE(rig.fx.changes.empty());
        }
    }
    Rig rig;
    // The plain-value path needs the same NaN check, or the cell would be lost for good.
    rig.fx.setPlain(0, NAN);
    EXPECT_EQ(rig.fx.value(0), 0.85f);
    EXPECT_TRUE(rig.fx.changes.empty());
}

TEST_F(Lifecycle, AddParameterAppendsADescriptorAndAStableCell) {
    static_assert(std::atomic<float>::is_always_lock_free, "value cells must not take a lock");
    Probe fx;
    // Remembers the address of the first cell. Forty additions are enough to make a growing array
    // move its contents, so the comparison at the end fails if the cells themselves lived in one.
    const std::atomic<float>* first = fx.values[0];
    ovra::ParamInfo percent;
    percent.maxValue = 100.0f;
    percent.defaultValue = 85.0f;
    for (int32_t i = 1; i <= 40; ++i) {
        EXPECT_EQ(fx.addParameter(percent), i);
        EXPECT_EQ(fx.value(i), 0.85f);
    }
    EXPECT_EQ(fx.values[0], first);
    EXPECT_EQ(fx.params.size(), fx.values.size());
}

TEST_F(Frame, EventsReachProcessSortedAndClamped) {
    struct Case {
        const char* what;
        std::vector<std::vector<int32_t>> deliveries;  // offsets per delivery
        int32_t frames;
        std::vector<std::pair<int32_t, int>> expected;  // offset, delivery ordinal
    };
    // Sorting keeps equal offsets in delivery order and comes before clamping to the last frame.
    // In a 128-frame block 300, 200, 5 arrives as 5, 127, 127 with the event from 200 ahead of the
    // one from 300. With one frame, 5 and 0 both end at 0, and the event from 0 still comes first.
    const Case cases[] = {
        {"out of order", {{50, 10, 30}}, 128, {{10, 1}, {30, 2}, {50, 0}}},
        {"equal offsets keep delivery order", {{20, 20, 5, 20}}, 128, {{5, 2}, {20, 0}, {20, 1}, {20, 3}}},
        {"beyond the block", {{300, 200, 5}}, 128, {{5, 2}, {127, 1}, {127, 0}}},
        {"at the block end", {{0, 127, 128}}, 128, {{0, 0}, {127, 1}, {127, 2}}},
        {"sorted before clamping", {{5, 0}}, 1, {{0, 1}, {0, 0}}},
        {"several deliveries", {{40}, {10, 60}}, 64, {{10, 1}, {40, 0}, {60, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        // Counts on across deliveries and travels as the second MIDI byte, so each event can be
        // recognised after sorting.
        int ordinal = 0;
        for (const std::vector<int32_t>& offsets : c.deliveries) {
            // Sized once before any address is taken, since the list below points into it and
            // growth would move the records.
            std::vector<vst::VstMidiEvent> records(offsets.size());
            vst::VstEventList<8> list{};
            list.numEvents = static_cast<int32_t>(offsets.size());
            for (size_t i = 0; i < offsets.size(); ++i) {
                records[i].type = vst::kEventTypeMidi;
                records[i].byteSize = sizeof(vst::VstMidiEvent);
                records[i].deltaFrames = offsets[i];
                records[i].midiData[0] = 0x90;
                records[i].midiData[1] = static_cast<uint8_t>(ordinal++);
                list.events[i] = reinterpret_cast<vst::VstEvent*>(&records[i]);
            }
            // The records and the list go out of scope right after this call, before any block
            // runs, so the framework has to copy the events while it handles the opcode.
            rig.dispatch(vst::op::ProcessEvents, 0, 0, &list);
        }
        Buffers b(c.frames);
        rig.block(b.in(), b.out(), c.frames);
        std::vector<std::pair<int32_t, int>> got;
        for (const ovra::MidiEvent& e : rig.fx.events) got.emplace_back(e.sampleOffset, e.data[1]);
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(rig.fx.context.numEvents, static_cast<int32_t>(c.expected.size()));

        rig.block(b.in(), b.out(), c.frames);
        EXPECT_TRUE(rig.fx.events.empty()) << "the next block sees none of them";
    }
}

TEST_F(Frame, TransportComesFromTheHostsTimeRecord) {
    // All fields are filled for all cases and only the flags change. A value that reaches the
    // context without its flag is therefore noticed.
    vst::VstTimeInfo t{};
    t.samplePos = 4096.0;
    t.ppqPos = 7.5;
    t.tempo = 90.0;
    t.barStartPos = 4.0;
    t.cycleStartPos = 2.0;
    t.cycleEndPos = 6.0;
    t.timeSigNumerator = 3;
    t.timeSigDenominator = 8;

    struct Case {
        const char* what;
        bool answered;
        int32_t flags;
        bool playing, recording, cycleActive, tempoValid, ppqValid;
        double tempo, ppq, bar, cycleStart, cycleEnd, samplePos;
        int32_t num, den;
    };
    const int32_t all = vst::kTimePlaying | vst::kTimeCycleActive | vst::kTimeRecording | vst::kTimePpqValid |
                        vst::kTimeTempoValid | vst::kTimeBarsValid | vst::kTimeCycleValid | vst::kTimeSigValid;
    // Without their flags the fields fall back to 120 for the tempo, 4/4 and zeros. The sample
    // position has no flag and comes through as 4096 whenever the host answers. In the first row
    // the flags are set but no record is returned, so the defaults must win.
    const Case cases[] = {
        {"no answer", false, all, false, false, false, false, false, 120, 0, 0, 0, 0, 0, 4, 4},
        {"no flags", true, 0, false, false, false, false, false, 120, 0, 0, 0, 0, 4096, 4, 4},
        {"tempo only", true, vst::kTimeTempoValid, false, false, false, true, false, 90, 0, 0, 0, 0, 4096, 4, 4},
        {"playing", true, vst::kTimePlaying, true, false, false, false, false, 120, 0, 0, 0, 0, 4096, 4, 4},
        {"loop active", true, vst::kTimeCycleActive, false, false, true, false, false, 120, 0, 0, 0, 0, 4096, 4, 4},
        {"recording", true, vst::kTimeRecording, false, true, false, false, false, 120, 0, 0, 0, 0, 4096, 4, 4},
        {"musical position", true, vst::kTimePpqValid, false, false, false, false, true, 120, 7.5, 0, 0, 0, 4096, 4, 4},
        {"bar start", true, vst::kTimeBarsValid, false, false, false, false, false, 120, 0, 4, 0, 0, 4096, 4, 4},
        {"loop range", true, vst::kTimeCycleValid, false, false, false, false, false, 120, 0, 0, 2, 6, 4096, 4, 4},
        {"time signature", true, vst::kTimeSigValid, false, false, false, false, false, 120, 0, 0, 0, 0, 4096, 3, 8},
        {"everything", true, all, true, true, true, true, true, 90, 7.5, 4, 2, 6, 4096, 3, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        side.calls.clear();
        t.flags = c.flags;
        side.time = c.answered ? &t : nullptr;
        Rig rig;
        Buffers b(16);
        rig.block(b.in(), b.out(), 16);
        const ovra::ProcessContext& x = rig.fx.context;
        EXPECT_EQ(x.hasTransport, c.answered);
        EXPECT_EQ(x.playing, c.playing);
        EXPECT_EQ(x.recording, c.recording);
        EXPECT_EQ(x.cycleActive, c.cycleActive);
        EXPECT_EQ(x.tempoValid, c.tempoValid);
        EXPECT_EQ(x.ppqValid, c.ppqValid);
        EXPECT_EQ(x.tempo, c.tempo);
        EXPECT_EQ(x.ppqPosition, c.ppq);
        EXPECT_EQ(x.barStartPosition, c.bar);
        EXPECT_EQ(x.cycleStart, c.cycleStart);
        EXPECT_EQ(x.cycleEnd, c.cycleEnd);
        EXPECT_EQ(x.samplePosition, c.samplePos);
        EXPECT_EQ(x.timeSigNumerator, c.num);
        EXPECT_EQ(x.timeSigDenominator, c.den);

        ASSERT_EQ(side.calls.size(), 1u) << "one time query per block, nothing else";
        // The query must name the record it comes from, because a host may run many effects behind
        // one callback.
        const HostSide::Call& q = side.calls[0];
        EXPECT_EQ(q.effect, &rig.record);
        EXPECT_EQ(q.opcode, vst::hostop::GetTime);
        EXPECT_EQ(q.index, 0);
        EXPECT_EQ(q.value, 0x3E00);
        EXPECT_EQ(q.ptr, nullptr);
        EXPECT_EQ(q.opt, 0.0f);
    }

    // Without a callback, or without a record to name, the host is not asked.
    for (const bool callbackWithoutRecord : {false, true}) {
        side.calls.clear();
        // A record is ready to be returned, so hasTransport staying false shows that nobody asked
        // for it.
        side.time = &t;
        // The first round has a record but no callback, the second a callback but no record.
        Rig rig(callbackWithoutRecord, !callbackWithoutRecord);
        Buffers b(16);
        rig.block(b.in(), b.out(), 16);
        EXPECT_TRUE(side.calls.empty());
        EXPECT_FALSE(rig.fx.context.hasTransport);
        EXPECT_EQ(rig.fx.context.tempo, 120.0);
    }
}

TEST_F(Frame, OutputsThatAreNotInputsReachProcessCleared) {
    const int32_t n = 16;
    const std::vector<float> input(n, 0.25f), zeros(n, 0.0f);
    {
        Rig rig;
        Buffers b(n);
        // The left output is the left input's own memory, as when a host processes in place;
        // clearing it would wipe the input before process reads it.
        float* outs[2] = {b.inL.data(), b.outR.data()};
        rig.block(b.in(), outs, n);
        EXPECT_EQ(rig.fx.outputsAtEntry[0], input) << "in place: kept";
        EXPECT_EQ(rig.fx.outputsAtEntry[1], zeros) << "separate: cleared";
    }
    {
        Rig rig;
        Buffers b(n);
        float* outs[2] = {nullptr, b.outR.data()};
        rig.block(b.in(), outs, n);
        EXPECT_TRUE(rig.fx.outputsAtEntry[0].empty());
        EXPECT_EQ(rig.fx.outputsAtEntry[1], zeros) << "a null channel is skipped, the next still cleared";
    }
    {
        Rig rig;
        Buffers b(n);
        // The same buffers as in the first part, but with a null input array, so the left one no
        // longer counts as an input and its 0.25 must be cleared.
        float* outs[2] = {b.inL.data(), b.outR.data()};
        rig.block(nullptr, outs, n);
        EXPECT_EQ(rig.fx.context.inputs, nullptr);
        EXPECT_EQ(rig.fx.outputsAtEntry[0], zeros) << "without inputs nothing is in place";
        EXPECT_EQ(rig.fx.outputsAtEntry[1], zeros);
    }
}

TEST_F(Frame, OutgoingEventsReachTheHostOnlyWhenTheEffectSendsMidi) {
    for (const bool sends : {false, true}) {
        SCOPED_TRACE(sends ? "sends" : "does not send");
        // Assigned in place, so the global pointer set by the fixture still names this object
        // while its counts start afresh.
        side = HostSide();
        Rig rig;
        rig.fx.sendsMidi = sends;
        rig.fx.toSend = {{5, {0x90, 60, 100}, 3}, {9, {0x80, 60, 0}, 3}};
        Buffers b(16);
        rig.block(b.in(), b.out(), 16);
        // The second block sends nothing, so a count of one below also proves that an empty queue
        // causes no call to the host.
        rig.fx.toSend.clear();
        rig.block(b.in(), b.out(), 16);
        EXPECT_EQ(side.count(vst::hostop::ProcessEvents), sends ? 1 : 0);
        // The queue is emptied even if the effect does not send MIDI; otherwise it would grow from
        // block to block.
        EXPECT_EQ(rig.fx.numOutEvents, 0);
        if (!sends) continue;
        EXPECT_EQ(side.flushedCount, 2);
        EXPECT_EQ(side.flushedReserved, 0);
        ASSERT_EQ(side.flushed.size(), 2u);
        const int32_t offsets[2] = {5, 9};
        const uint8_t status[2] = {0x90, 0x80};
        for (int i = 0; i < 2; ++i) {
            const vst::VstMidiEvent& e = side.flushed[static_cast<size_t>(i)];
            EXPECT_EQ(e.type, 1);
            EXPECT_EQ(e.byteSize, 32);
            EXPECT_EQ(e.deltaFrames, offsets[i]);
            // Joined with "or", the fields give 0 only if each of them is 0.
            EXPECT_EQ(e.flags | e.noteLength | e.noteOffset | e.detune | e.noteOffVelocity | e.reserved1 | e.reserved2, 0);
            EXPECT_EQ(e.midiData[0], status[i]);
            EXPECT_EQ(e.midiData[1], 60);
            EXPECT_EQ(e.midiData[2], i == 0 ? 100 : 0);
            EXPECT_EQ(e.midiData[3], 0);
        }
    }
}

// Hex text makes a failed comparison show which bits differ.
std::string hex(ovra::FpControlWord v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

TEST_F(Frame, FlushToZeroDuringTheBlockAndTheControlRegisterRestoredAfter) {
    // Kept for the whole test, since the entries below change the register of the thread that all
    // later tests run on.
    const ovra::FpControlWord original = ovra::readFpControl();
    ASSERT_FALSE(denormalsFlush()) << "denormals must survive outside a block for this test to mean anything";
    struct Entry {
        const char* what;
        int rounding;
        bool flushOnEntry;
    };
    const Entry entries[] = {{"default", FE_TONEAREST, false},
                             {"rounding toward zero", FE_TOWARDZERO, false},
                             {"flush-to-zero already on", FE_TONEAREST, true}};
    for (const Entry& e : entries) {
        // A failed prepare ends the block without process, and that path has to restore the
        // register as well.
        for (const bool failPrepare : {false, true}) {
            SCOPED_TRACE(std::string(e.what) + (failPrepare ? ", failed prepare" : ""));
            Rig rig;
            rig.fx.failPrepare = failPrepare;
            Buffers b(16);
            // The rounding mode sits in the same register as the flush bits. An entry value that
            // differs from the default shows that the framework restores what it found and does
            // not write a fixed value.
            std::fesetround(e.rounding);
            if (e.flushOnEntry) ovra::writeFpControl(ovra::readFpControl() | ovra::kFlushToZeroBits);
            const ovra::FpControlWord entry = ovra::readFpControl();
            rig.block(b.in(), b.out(), 16);
            const ovra::FpControlWord after = ovra::readFpControl();
            // Put back before the checks, so that the test library and the next entry run in the
            // normal mode.
            ovra::writeFpControl(original);

            EXPECT_EQ(hex(after), hex(entry));
            // Process did not run, so the values the probe would have recorded are still their
            // initial ones.
            if (failPrepare) continue;
            EXPECT_EQ(hex(rig.fx.fpInProcess), hex(entry | ovra::kFlushToZeroBits)) << "only the flush bits change";
            EXPECT_TRUE(rig.fx.flushedInProcess);
            std::printf("[ fp      ] %s: entry %s, in process %s, after %s\n", e.what, hex(entry).c_str(),
                        hex(rig.fx.fpInProcess).c_str(), hex(after).c_str());
        }
    }
    EXPECT_EQ(ovra::readFpControl(), original);
}

}  // namespace
