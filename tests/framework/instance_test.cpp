// The instance's lifecycle and the audio block frame, driven in-process
// through ovra::Instance as every way in drives it, with a small effect that
// records every hook the framework calls.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "framework/fp_control.h"
#include "framework/instance.h"

namespace {

using Log = std::vector<std::string>;

// True when a denormal result and a denormal input both come out as zero.
__attribute__((noinline)) bool denormalsFlush() {
    // The volatile operands stop the compiler from working out the results at build time, so the
    // arithmetic runs under the floating-point control word in force at the call. The product
    // would be 1e-40, below the smallest normal float of about 1.18e-38.
    volatile float tiny = 1e-30f;
    volatile float small = 1e-10f;
    volatile float denormal = 1e-40f;
    const float product = tiny * small;            // 1e-40 would be denormal
    // The factor is 2^30, so a denormal input that is honoured gives about 1.07e-31, a normal
    // number. Flushing results could not turn that into zero, so a zero here means the input
    // itself was read as zero.
    const float scaled = denormal * 1073741824.0f;  // a normal number unless the input reads as 0
    return product == 0.0f && scaled == 0.0f;
}

// Each hook appends to the log or to a record of its own, so a test can compare both the order of
// the calls and what they were given. The public switches, such as failPrepare and toSend, are set
// by a test before the block they should affect.
class Probe : public ovra::Plugin {
public:
    Probe() {
        describe().name = "Probe";
        describe().vendor = "Tests";
        ovra::ParamInfo level;
        level.id = "level";
        level.name = "Level";
        level.maxValue = 100.0f;
        level.defaultValue = 85.0f;
        addParameter(level);
        addProgram({"Low", {10.0f}});
        addProgram({"High", {90.0f}});
    }

    // The call is recorded before the result is chosen, so a failed attempt still shows in the log
    // and a retry appears as a second "prepare".
    bool prepare(double rate, int32_t maxBlock) override {
        log.push_back("prepare");
        prepares.emplace_back(rate, maxBlock);
        return !failPrepare;
    }
    void reset() override { log.push_back("reset"); }
    void process(ovra::ProcessContext& c) override {
        log.push_back("process");
        // This copy is shallow: the numbers stay good after the block, but the arrays behind the
        // pointers may not. The events and output samples are therefore copied separately below.
        context = c;
        events.assign(c.events, c.events + c.numEvents);
        outputsAtEntry.clear();
        // Takes the output samples as the frame handed them over; the probe itself writes none. A
        // null channel adds an empty vector, so index and channel number stay in step.
        for (int32_t ch = 0; ch < c.numOutputs; ++ch) {
            const float* out = c.outputs[ch];
            outputsAtEntry.push_back(out != nullptr ? std::vector<float>(out, out + c.numSamples) : std::vector<float>());
        }
        // Records the control word and also tries the arithmetic, since the bits alone would not
        // prove that denormals are really flushed.
        fpInProcess = ovra::readFpControl();
        flushedInProcess = denormalsFlush();
        // Counts only the events that sendEvent accepts. The list is not emptied here, so every
        // further block sends it again until the test clears it.
        for (const ovra::MidiEvent& e : toSend) sent += sendEvent(e) ? 1 : 0;
    }
    void parameterChanged(int32_t index, float plain) override { changes.emplace_back(index, plain); }

    void setSendsMidi(bool sends) { describe().sendsMidi = sends; }
    using Plugin::addParameter;

    bool failPrepare = false;
    std::vector<ovra::MidiEvent> toSend;
    int sent = 0;

    Log log;
    std::vector<std::pair<double, int32_t>> prepares;
    std::vector<std::pair<int32_t, float>> changes;
    ovra::ProcessContext context{};
    std::vector<ovra::MidiEvent> events;
    std::vector<std::vector<float>> outputsAtEntry;
    ovra::FpControlWord fpInProcess = 0;
    bool flushedInProcess = false;
};

// What the block frame asked of the host, and what the host answers.
struct RecordingLink final : ovra::HostLink {
    bool answers = false;
    int transportQueries = 0;
    std::vector<std::vector<ovra::MidiEvent>> deliveries;

    // The query is counted before the answer is decided, so a link that declines still shows how
    // often it was asked. On false the context is left untouched. Recording, cycle and ppq fields
    // are not filled in even on true, which lets the test check that they keep their defaults.
    bool readTransport(ovra::ProcessContext& c) override {
        ++transportQueries;
        if (!answers) return false;
        c.playing = true;
        c.tempoValid = true;
        c.tempo = 90.0;
        c.samplePosition = 4096.0;
        c.timeSigNumerator = 3;
        c.timeSigDenominator = 8;
        return true;
    }
    // Copies the range, so the delivery can be examined after the block. One entry is added per
    // call, which makes the size of the list the number of deliveries.
    void sendEvents(const ovra::MidiEvent* events, int32_t count) override {
        deliveries.emplace_back(events, events + count);
    }
};

// A probe effect in an instance, with or without a host link.
struct Rig {
    explicit Rig(bool withLink = true) {
        if (withLink) instance.setHostLink(&link);
    }
    void block(float** in, float** out, int32_t frames) { instance.process(in, out, frames); }
    // A note-on for the first channel with velocity 100. Tests that need to tell events apart put
    // a serial number in data1, the note number.
    ovra::MidiEvent note(int32_t offset, uint8_t data1 = 60) { return ovra::MidiEvent{offset, {0x90, data1, 100}, 3}; }

    ovra::Instance instance{new Probe};
    // Refers to the probe that the instance holds, so it must be declared after the instance:
    // members are initialised in order of declaration.
    Probe& fx = static_cast<Probe&>(instance.effect());
    RecordingLink link;
};

// Two channels of `frames` samples, inputs and separate outputs.
struct Buffers {
    // The right input is the negated left one and the outputs start at 7, so swapped channels or
    // an output that was not cleared can be noticed. The block length passed along with these
    // pointers must not exceed the frames given here.
    explicit Buffers(int32_t frames, float in = 0.25f, float out = 7.0f)
        : inL(frames, in), inR(frames, -in), outL(frames, out), outR(frames, out) {}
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

// The block has 64 frames but prepare gets 128, the block size in force when none was set. Without
// switchOn there is no reset in the log, and the second block does not prepare again.
TEST(Lifecycle, FirstBlockWithoutSwitchOnPreparesWithTheDefaults) {
    Rig rig;
    Buffers b(64);
    rig.block(b.in(), b.out(), 64);
    rig.block(b.in(), b.out(), 64);
    EXPECT_EQ(rig.fx.log, (Log{"prepare", "process", "process"}));
    EXPECT_EQ(rig.fx.prepares, (std::vector<std::pair<double, int32_t>>{{44100.0, 128}}));
    EXPECT_EQ(rig.instance.blockSize(), 128);
    EXPECT_EQ(rig.fx.context.sampleRate, 44100.0);
    EXPECT_EQ(rig.fx.context.numSamples, 64);
    EXPECT_EQ(rig.fx.context.numInputs, 2);
    EXPECT_EQ(rig.fx.context.numOutputs, 2);
}

// With a block size of 0 there is no size to prepare with, so the 200 frames of the first block
// are used and become the stored size.
TEST(Lifecycle, BlockSizeZeroPreparesWithTheBlocksOwnCount) {
    Rig rig;
    rig.instance.setBlockSize(0);
    Buffers b(200);
    rig.block(b.in(), b.out(), 200);
    EXPECT_EQ(rig.fx.prepares, (std::vector<std::pair<double, int32_t>>{{44100.0, 200}}));
    EXPECT_EQ(rig.instance.blockSize(), 200);
}

// switchOn prepares at the default 128. The 512-frame block then raises the stored size, the
// 300-frame block does not lower it again, and the log shows no second prepare for either.
TEST(Lifecycle, LongerBlockRaisesBlockSizeWithoutPreparing) {
    Rig rig;
    rig.instance.switchOn();
    Buffers b(512);
    rig.block(b.in(), b.out(), 512);
    rig.block(b.in(), b.out(), 300);
    EXPECT_EQ(rig.instance.blockSize(), 512);
    EXPECT_EQ(rig.fx.log, (Log{"prepare", "reset", "process", "process"}));
}

// The setters only store their values, which the empty log proves before switchOn. 48000 is
// overwritten by 96000 and never reaches prepare.
TEST(Lifecycle, RateChangesBeforeSwitchOnPrepareOnceWithTheLastRate) {
    Rig rig;
    rig.instance.setSampleRate(48000.0);
    rig.instance.setSampleRate(96000.0);
    rig.instance.setBlockSize(256);
    EXPECT_TRUE(rig.fx.log.empty());
    rig.instance.switchOn();
    Buffers b(32);
    rig.block(b.in(), b.out(), 32);
    EXPECT_EQ(rig.fx.prepares, (std::vector<std::pair<double, int32_t>>{{96000.0, 256}}));
    EXPECT_EQ(rig.fx.log, (Log{"prepare", "reset", "process"}));
    EXPECT_EQ(rig.fx.context.sampleRate, 96000.0);
}

// Each pass changes one setting and expects the other to be kept: 48000 with 128, or 44100 with
// 64. The third block shows that one change leads to one prepare, not to one per block.
TEST(Lifecycle, RateOrBlockSizeChangePreparesAgainAtTheNextBlock) {
    for (const bool rate : {true, false}) {
        Rig rig;
        Buffers b(16);
        rig.block(b.in(), b.out(), 16);
        if (rate)
            rig.instance.setSampleRate(48000.0);
        else
            rig.instance.setBlockSize(64);
        EXPECT_EQ(rig.fx.prepares.size(), 1u) << "a change alone never prepares";
        rig.block(b.in(), b.out(), 16);
        rig.block(b.in(), b.out(), 16);
        ASSERT_EQ(rig.fx.prepares.size(), 2u) << rate;
        EXPECT_EQ(rig.fx.prepares[1], rate ? std::make_pair(48000.0, 128) : std::make_pair(44100.0, 64));
    }
}

TEST(Lifecycle, SwitchOnResetsEveryTimeAndDropsQueuedEvents) {
    Rig rig;
    rig.instance.switchOn();
    ASSERT_TRUE(rig.instance.queueEvent(rig.note(0)));
    ASSERT_EQ(rig.instance.numQueuedEvents(), 1);

    rig.instance.switchOff();  // switching off does nothing
    EXPECT_EQ(rig.instance.numQueuedEvents(), 1);
    rig.instance.switchOn();
    // The second switchOn finds the effect still prepared, so it adds a reset but no prepare.
    EXPECT_EQ(rig.fx.log, (Log{"prepare", "reset", "reset"}));
    EXPECT_EQ(rig.instance.numQueuedEvents(), 0);

    Buffers b(16);
    rig.block(b.in(), b.out(), 16);
    EXPECT_TRUE(rig.fx.events.empty());
}

// The third block shows that the request is used up by the reset: it processes without another
// one.
TEST(Lifecycle, RequestedResetRunsOnceBeforeTheNextProcess) {
    struct Request {
        const char* what;
        void (*make)(Rig&);
    };
    const Request requests[] = {
        {"program switch", [](Rig& r) { r.instance.setProgram(1); }},
        {"state load",
         [](Rig& r) {
             // ASSERT_TRUE needs a function that returns void, and a failure leaves only this
             // lambda, not the test body. The log comparison afterwards still runs.
             ASSERT_TRUE(r.instance.saveState());
             // The chunk is copied out first, so that loading does not read from memory that
             // belongs to the instance being changed.
             const std::vector<uint8_t> chunk(r.instance.stateData(), r.instance.stateData() + r.instance.stateSize());
             ASSERT_TRUE(r.instance.loadState(chunk.data(), static_cast<intptr_t>(chunk.size())));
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
        EXPECT_EQ(rig.fx.log, (Log{"prepare", "process", "reset", "process", "process"}));
    }
}

TEST(Lifecycle, FailedPrepareSilencesEveryOutputAndIsRetried) {
    Rig rig;
    rig.fx.failPrepare = true;
    // Leaves a reset request pending before anything is prepared. It does not run at the call or
    // in the failed block; it must survive until prepare succeeds, and then comes between prepare
    // and process.
    rig.instance.setProgram(1);
    const int32_t n = 32;
    Buffers b(n);
    float* outs[2] = {b.inL.data(), b.outR.data()};  // left in place
    rig.block(b.in(), outs, n);
    EXPECT_EQ(b.inL, std::vector<float>(n, 0.0f)) << "an in-place output is silenced too";
    EXPECT_EQ(b.outR, std::vector<float>(n, 0.0f));
    EXPECT_EQ(rig.fx.log, (Log{"prepare"}));
    EXPECT_FALSE(rig.instance.prepared());

    rig.fx.failPrepare = false;
    // No switchOn or setter call is needed for the retry; the next block tries prepare again by
    // itself.
    rig.block(b.in(), b.out(), n);
    EXPECT_EQ(rig.fx.log, (Log{"prepare", "prepare", "reset", "process"}));
    EXPECT_TRUE(rig.instance.prepared());
}

TEST(Lifecycle, ParameterEditsClampStoreAndReport) {
    struct Case {
        bool plain;
        float value;
        float stored;  // cell 0 afterwards
        bool reported;
        float reportedPlain;
    };
    const Case cases[] = {
        {false, 0.5f, 0.5f, true, 50.0f},  {false, 1.5f, 1.0f, true, 100.0f}, {false, -0.25f, 0.0f, true, 0.0f},
        {false, NAN, 0.85f, false, 0.0f},  {true, 50.0f, 0.5f, true, 50.0f},  {true, 250.0f, 1.0f, true, 100.0f},
        {true, -3.0f, 0.0f, true, 0.0f},   {true, NAN, 0.85f, false, 0.0f},
    };
    for (const Case& c : cases) {
        Rig rig;
        if (c.plain)
            rig.instance.setPlain(0, c.value);
        else
            rig.instance.setNormalized(0, c.value);
        SCOPED_TRACE(std::string(c.plain ? "plain " : "normalized ") + std::to_string(c.value));
        EXPECT_EQ(rig.instance.value(0), c.stored);
        if (c.reported) {
            EXPECT_EQ(rig.fx.changes, (std::vector<std::pair<int32_t, float>>{{0, c.reportedPlain}}));
        } else {
            EXPECT_TRUE(rig.fx.changes.empty());
        }
    }
}

// Indices start at 1 because the probe's constructor already added one parameter. Cell 0 is read
// again after 40 additions to show that growth did not disturb it, which makes 41 descriptors in
// all.
TEST(Lifecycle, AddParameterAppendsADescriptorAndAStableCell) {
    static_assert(std::atomic<float>::is_always_lock_free, "value cells must not take a lock");
    Probe fx;
    ovra::ParamInfo percent;
    percent.maxValue = 100.0f;
    percent.defaultValue = 85.0f;
    for (int32_t i = 1; i <= 40; ++i) {
        EXPECT_EQ(fx.addParameter(percent), i);
        EXPECT_EQ(fx.value(i), 0.85f);
    }
    EXPECT_EQ(fx.value(0), 0.85f);
    EXPECT_EQ(fx.params().size(), 41u);
}

TEST(Frame, EventsReachProcessSortedAndClamped) {
    struct Case {
        const char* what;
        std::vector<std::vector<int32_t>> deliveries;  // offsets per delivery
        int32_t frames;
        std::vector<std::pair<int32_t, int>> expected;  // offset, delivery ordinal
    };
    // The last number of each expected pair tells which event it was. With offsets 5 and 0 in a
    // one-frame block both end at 0: sorting first gives events 1, 0, while clamping first would
    // make them equal and leave 0, 1. Likewise 300 and 200 both become 127, with the 200 in front.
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
        int ordinal = 0;
        // The ordinal runs on across deliveries, so {40} and {10, 60} are numbered 0, 1 and 2. It
        // travels in the note number and is read back from data[1].
        for (const std::vector<int32_t>& offsets : c.deliveries) {
            for (const int32_t offset : offsets) rig.instance.queueEvent(rig.note(offset, static_cast<uint8_t>(ordinal++)));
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

// The refused event has offset 5000, so the check on the last slot, still 1023, shows that it
// replaced nothing. The 4096-frame block is long enough that none of the stored offsets needs
// clamping, and it empties the queue.
TEST(Frame, QueueHoldsAtMost1024Events) {
    Rig rig;
    for (int32_t i = 0; i < ovra::kMaxEvents; ++i) ASSERT_TRUE(rig.instance.queueEvent(rig.note(i)));
    EXPECT_FALSE(rig.instance.queueEvent(rig.note(5000)));
    EXPECT_EQ(rig.instance.numQueuedEvents(), ovra::kMaxEvents);
    EXPECT_EQ(rig.instance.queuedEvent(ovra::kMaxEvents - 1).sampleOffset, ovra::kMaxEvents - 1);
    Buffers b(4096);
    rig.block(b.in(), b.out(), 4096);
    EXPECT_EQ(rig.fx.events.size(), 1024u);
    EXPECT_EQ(rig.instance.numQueuedEvents(), 0);
}

// Each block asks the host link once for the transport; what it fills in
// reaches process, and without a link or an answer the defaults do.
TEST(Frame, TransportComesFromTheHostLinkOncePerBlock) {
    for (const int mode : {0, 1, 2}) {  // no link, a link that does not answer, one that does
        SCOPED_TRACE(mode);
        Rig rig(mode != 0);
        rig.link.answers = mode == 2;
        Buffers b(16);
        rig.block(b.in(), b.out(), 16);
        rig.block(b.in(), b.out(), 16);
        const ovra::ProcessContext& x = rig.fx.context;
        // Two blocks ran, so a link is asked twice even when it never answers.
        EXPECT_EQ(rig.link.transportQueries, mode == 0 ? 0 : 2);
        EXPECT_EQ(x.hasTransport, mode == 2);
        EXPECT_EQ(x.playing, mode == 2);
        EXPECT_EQ(x.tempoValid, mode == 2);
        // Without an answer the effect sees 120 beats per minute, 4/4 time and position 0, with
        // hasTransport and tempoValid false to mark them as defaults.
        EXPECT_EQ(x.tempo, mode == 2 ? 90.0 : 120.0);
        EXPECT_EQ(x.samplePosition, mode == 2 ? 4096.0 : 0.0);
        EXPECT_EQ(x.timeSigNumerator, mode == 2 ? 3 : 4);
        EXPECT_EQ(x.timeSigDenominator, mode == 2 ? 8 : 4);
        EXPECT_FALSE(x.recording || x.cycleActive || x.ppqValid);
        EXPECT_EQ(x.ppqPosition + x.barStartPosition + x.cycleStart + x.cycleEnd, 0.0);
    }
}

TEST(Frame, OutputsThatAreNotInputsReachProcessCleared) {
    const int32_t n = 16;
    const std::vector<float> input(n, 0.25f), zeros(n, 0.0f);
    {
        Rig rig;
        Buffers b(n);
        // The left output is the left input's own buffer, so clearing it would destroy the signal
        // before the effect reads it. The right one is separate and still holds 7.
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
        // The left buffer holds 0.25 from its set-up, but with no input array passed it counts as
        // a plain output and must be cleared like the other.
        float* outs[2] = {b.inL.data(), b.outR.data()};
        rig.block(nullptr, outs, n);
        EXPECT_EQ(rig.fx.context.inputs, nullptr);
        EXPECT_EQ(rig.fx.outputsAtEntry[0], zeros) << "without inputs nothing is in place";
        EXPECT_EQ(rig.fx.outputsAtEntry[1], zeros);
    }
}

TEST(Frame, OutgoingEventsReachTheHostOnlyWhenTheEffectSendsMidi) {
    for (const bool sends : {false, true}) {
        SCOPED_TRACE(sends ? "sends" : "does not send");
        Rig rig;
        rig.fx.setSendsMidi(sends);
        rig.fx.toSend = {{5, {0x90, 60, 100}, 3}, {9, {0x80, 60, 0}, 3}};
        Buffers b(16);
        rig.block(b.in(), b.out(), 16);
        // With nothing left to send, the second block must cause no delivery at all, not an empty
        // one.
        rig.fx.toSend.clear();
        rig.block(b.in(), b.out(), 16);
        // The effect's sendEvent calls are accepted in both cases; the sendsMidi setting decides
        // only whether the events go on to the host.
        EXPECT_EQ(rig.fx.sent, 2);
        ASSERT_EQ(rig.link.deliveries.size(), sends ? 1u : 0u) << "one delivery for the block that had events";
        if (!sends) continue;
        const std::vector<ovra::MidiEvent>& d = rig.link.deliveries[0];
        ASSERT_EQ(d.size(), 2u);
        EXPECT_EQ(d[0].sampleOffset, 5);
        EXPECT_EQ(d[0].data[0], 0x90);
        EXPECT_EQ(d[1].sampleOffset, 9);
        EXPECT_EQ(d[1].data[0], 0x80);
    }
}

// Widens the control word to one fixed type for printing, whatever its width on the platform, and
// makes failed comparisons readable as register bits.
std::string hex(ovra::FpControlWord v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

TEST(Frame, FlushToZeroDuringTheBlockAndTheControlRegisterRestoredAfter) {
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
        for (const bool failPrepare : {false, true}) {
            SCOPED_TRACE(std::string(e.what) + (failPrepare ? ", failed prepare" : ""));
            Rig rig;
            rig.fx.failPrepare = failPrepare;
            Buffers b(16);
            std::fesetround(e.rounding);
            if (e.flushOnEntry) ovra::writeFpControl(ovra::readFpControl() | ovra::kFlushToZeroBits);
            // Read after the rounding mode and flush bits are set, so it holds the exact state the
            // block must hand back.
            const ovra::FpControlWord entry = ovra::readFpControl();
            rig.block(b.in(), b.out(), 16);
            const ovra::FpControlWord after = ovra::readFpControl();
            // Puts the test's own control word back before any check runs, so that neither the
            // checks nor the next case work under the altered one.
            ovra::writeFpControl(original);

            EXPECT_EQ(hex(after), hex(entry));
            // After a failed prepare, process never ran and its records are still at their initial
            // values. Only the restored register can be checked, which covers the early way out of
            // the block.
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
