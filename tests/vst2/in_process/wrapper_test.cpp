// The VST 2.x wrapper in-process: the entry point's record, the dispatcher
// table's translation of each request into the instance's calls, and the
// host link's time record and event list, on the tests' own small effect.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "framework/instance.h"
#include "tests/support/test_effect.h"
#include "vst2/aeffect.h"
#include "vst2/dispatcher.h"
#include "vst2/host_link.h"

// Tests the layer between the VST 2.x calls and the framework's instance, in both directions.
// Towards the effect, a hand-built record carries the entry point's own callbacks around a small
// test effect; tests send requests through it and then look at the instance and the effect
// directly. Towards the host, a callback link calls a recording function that keeps its arguments
// in the object the global host pointer names. That pointer is set only while a Wrapper test runs,
// so tests outside that fixture must not link to the recording callback. Closing a record destroys
// the effect and frees the record.
extern "C" vst::AEffect* VSTPluginMain(vst::HostCallback host);

namespace {

using namespace test;

// What the host callback was asked, and what it answers.
struct HostSide {
    // The arguments of one callback call, kept as they came so that tests can check them one by
    // one.
    struct Call {
        vst::AEffect* effect;
        int32_t opcode, index;
        intptr_t value;
        void* ptr;
        float opt;
    };
    std::vector<Call> calls;
    // Handed out as the answer to a time request. Null stands for a host that has no time record
    // to give.
    vst::VstTimeInfo* time = nullptr;
    // Starts at -1, as does the reserved word below, so that "no list arrived" differs from an
    // empty list with a reserved word of 0.
    int32_t flushedCount = -1;
    intptr_t flushedReserved = -1;
    // Events are appended here over all flushes of a test, not replaced.
    std::vector<vst::VstMidiEvent> flushed;

    // The comparison counts as 1 or 0, so the sum is the number of calls with this opcode.
    int count(int32_t opcode) const {
        int n = 0;
        for (const Call& c : calls) n += c.opcode == opcode;
        return n;
    }
};
// The recording callback is a plain function and reaches the current test's record through this
// pointer. It does not check it for null.
HostSide* host = nullptr;

// Records the call before answering, so requests it has no answer for, which get 0, are counted
// too.
intptr_t hostCallback(vst::AEffect* effect, int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt) {
    host->calls.push_back({effect, opcode, index, value, ptr, opt});
    if (opcode == vst::hostop::GetTime) return reinterpret_cast<intptr_t>(host->time);
    if (opcode == vst::hostop::ProcessEvents) {
        // The list type is declared at its full capacity, but just the first numEvents pointers
        // are read.
        const auto* list = static_cast<const vst::VstEventList<ovra::kMaxEvents + 2>*>(ptr);
        host->flushedCount = list->numEvents;
        host->flushedReserved = list->reserved;
        // The events are copied, because the tests look at them after the callback has returned
        // and the sender's list need not exist any more.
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
// Makes one record through the entry point, copies its four function pointers and closes it again.
// The pointers name functions of the library, so they stay valid without the record. The static
// makes this happen once, on first use.
const EntryCallbacks& entryCallbacks() {
    static const EntryCallbacks cb = [] {
        vst::AEffect* e = VSTPluginMain(nullptr);
        const EntryCallbacks c{e->dispatcher, e->setParameter, e->getParameter, e->processReplacing};
        e->dispatcher(e, vst::op::Close, 0, 0, nullptr, 0.0f);
        return c;
    }();
    return cb;
}

// A second, non-null callback for the entry test. The recording callback would not do there, as
// that test does not set the global host pointer.
intptr_t acceptingHost(vst::AEffect*, int32_t, int32_t, intptr_t, void*, float) { return 1; }

// The entry point links the record and the effect object both ways and keeps
// the host's callback, or none.
TEST(Entry, LinksRecordObjectAndHostCallback) {
    // Runs once without a callback and once with one; both times a link must exist and hand back
    // exactly the callback that was given.
    for (const vst::HostCallback callback : {vst::HostCallback{nullptr}, vst::HostCallback{acceptingHost}}) {
        vst::AEffect* e = VSTPluginMain(callback);
        ASSERT_NE(e, nullptr);
        const auto* p = static_cast<const ovra::Instance*>(e->object);
        ASSERT_NE(p, nullptr);
        const auto* link = static_cast<const vst::CallbackLink*>(p->hostLink());
        ASSERT_NE(link, nullptr);
        // The link has to name the record it belongs to, because the record's address is what the
        // host receives with each callback.
        EXPECT_EQ(link->effect(), e);
        EXPECT_EQ(link->callback(), callback);
        EXPECT_EQ(e->numParams, p->numParams());
        // Each pass makes its own record, so it is closed inside the loop.
        e->dispatcher(e, vst::op::Close, 0, 0, nullptr, 0.0f);
    }
}

// An effect record laid out as the entry point lays it out, around the test
// effect in an instance, with the entry point's callbacks and a host link
// to the test's callback (or none); the close request destroys them.
struct Hosted {
    // The members are initialized in the order they are declared: the instance first, then the
    // pointer to the effect inside it, then the record. calloc leaves the record fields that are
    // not set below at zero.
    explicit Hosted(const ovra::ParamInfo& edge = edgeParam(), bool withHost = false)
        : instance(new ovra::Instance(new TestEffect(edge))),
          fx(static_cast<TestEffect*>(&instance->effect())),
          record(static_cast<vst::AEffect*>(std::calloc(1, sizeof(vst::AEffect)))) {
        const EntryCallbacks& cb = entryCallbacks();
        record->magic = vst::kEffectMagic;
        record->dispatcher = cb.dispatcher;
        record->setParameter = cb.setParameter;
        record->getParameter = cb.getParameter;
        record->processReplacing = cb.processReplacing;
        record->numParams = instance->numParams();
        record->object = instance;
        // The link stores the record's address, so it can be made only after the record. Without a
        // host it still exists, with a null callback.
        instance->setHostLink(new (std::nothrow) vst::CallbackLink(record, withHost ? hostCallback : nullptr));
    }
    // A test that sends the close request itself must set record to null, or it would be closed
    // twice. A test that clears the record's object must put it back, or nothing would be
    // destroyed here.
    ~Hosted() {
        if (record != nullptr) vst::dispatch(record, vst::op::Close, 0, 0, nullptr, 0.0f);
    }
    // Calls the dispatcher function directly, with defaults for the arguments a request does not
    // use. The record's own dispatcher pointer is tested separately.
    intptr_t operator()(int32_t op, int32_t index = 0, intptr_t value = 0, void* ptr = nullptr, float opt = 0.0f) {
        return vst::dispatch(record, op, index, value, ptr, opt);
    }
    // Plays one block without inputs and drops the output; tests use it for its effects on
    // preparation and on the event queue. The frame count sizes the buffers, so it must not be
    // negative.
    void block(int32_t frames = 128) {
        std::vector<float> l(static_cast<size_t>(frames)), r(static_cast<size_t>(frames));
        float* outs[2] = {l.data(), r.data()};
        record->processReplacing(record, nullptr, outs, frames);
    }

    // Plain pointers without ownership here: all three objects go with the close request, so none
    // may be used after it.
    ovra::Instance* instance;
    TestEffect* fx;
    vst::AEffect* record;
};

class Wrapper : public ::testing::Test {
protected:
    // Each test gets its own record of calls, so counts start at zero and nothing carries over
    // from the test before.
    void SetUp() override { host = &side; }
    void TearDown() override { host = nullptr; }
    HostSide side;
};

TEST_F(Wrapper, CallsWithoutFramesOrOutputsOrObjectDoNothing) {
    // Linked to the recording host so that a time request made by one of the empty calls would be
    // seen.
    Hosted h(edgeParam(), true);
    h(vst::op::SetProgram, 0, 1);  // a reset is pending
    std::vector<float> l(8, 7.0f), r(8, 7.0f);
    float* outs[2] = {l.data(), r.data()};
    // Zero frames, a negative count and missing outputs must each return before any work. The
    // pending reset and the missing preparation have to wait for a block that really plays.
    h.record->processReplacing(h.record, nullptr, outs, 0);
    h.record->processReplacing(h.record, nullptr, outs, -5);
    h.record->processReplacing(h.record, nullptr, nullptr, 8);
    EXPECT_TRUE(h.fx->prepares.empty());
    EXPECT_EQ(h.fx->resets, 0);
    EXPECT_EQ(side.count(vst::hostop::GetTime), 0);
    EXPECT_EQ(l, std::vector<float>(8, 7.0f));
    EXPECT_FALSE(h.instance->prepared());
    EXPECT_TRUE(h.instance->resetPending());

    // Forgets the changes seen so far, so that the check below covers just the calls made without
    // an object.
    h.fx->changes.clear();
    h.record->object = nullptr;
    h.record->processReplacing(h.record, nullptr, outs, 8);
    h.record->setParameter(h.record, 0, 0.5f);
    EXPECT_EQ(h.record->getParameter(h.record, 0), 0.0f);
    EXPECT_EQ(h.record->dispatcher(h.record, vst::op::GetVstVersion, 0, 0, nullptr, 0.0f), 0);
    EXPECT_TRUE(h.fx->prepares.empty());
    EXPECT_TRUE(h.fx->changes.empty());
    // Needed by the block that follows and by the close request in the destructor.
    h.record->object = h.instance;

    // A single frame is enough to carry out what was put off: one preparation and one reset, even
    // though four calls came before.
    h.record->processReplacing(h.record, nullptr, outs, 1);
    EXPECT_EQ(h.fx->prepares.size(), 1u);
    EXPECT_EQ(h.fx->resets, 1);
}

// The parameter callbacks store through the instance and answer its cells;
// an index that names no parameter is ignored and answers 0.
TEST_F(Wrapper, ParameterCallbacksAndTextEntryAnswers) {
    Hosted h;
    h.record->setParameter(h.record, kAlpha, 0.5f);
    EXPECT_EQ(h.record->getParameter(h.record, kAlpha), 0.5f);
    h.record->setParameter(h.record, -1, 0.3f);
    h.record->setParameter(h.record, kCount, 0.3f);
    EXPECT_EQ(h.record->getParameter(h.record, -1), 0.0f);
    EXPECT_EQ(h.record->getParameter(h.record, kCount), 0.0f);
    // One change from three stores: the indexes -1 and kCount did not reach the effect.
    EXPECT_EQ(h.fx->changes.size(), 1u);
    // Writable arrays, since the dispatcher takes its pointer without const. "25" is accepted and
    // stored as 0.25 on the normalized scale.
    char taken[] = "25";
    char refused[] = "abc";
    EXPECT_EQ(h(vst::op::String2Parameter, kAlpha, 0, taken), 1);
    EXPECT_EQ(h.record->getParameter(h.record, kAlpha), 0.25f);
    EXPECT_EQ(h(vst::op::String2Parameter, kAlpha, 0, refused), 0);
    EXPECT_EQ(h(vst::op::String2Parameter, kCount, 0, taken), 0);
    EXPECT_EQ(h(vst::op::String2Parameter, kAlpha, 0, nullptr), 0);
    // The refused text, the bad index and the null pointer have all left the cell at 0.25.
    EXPECT_EQ(h.record->getParameter(h.record, kAlpha), 0.25f);
}


TEST_F(Wrapper, TransportComesFromTheHostsTimeRecord) {
    // The values differ from the defaults expected in the table, so a field taken over without its
    // flag would be noticed. With a tempo of 90, for example, an unflagged tempo must still read
    // 120.
    vst::VstTimeInfo t{};
    t.samplePos = 4096.0;
    t.ppqPos = 7.5;
    t.tempo = 90.0;
    t.barStartPos = 4.0;
    t.cycleStartPos = 2.0;
    t.cycleEndPos = 6.0;
    t.timeSigNumerator = 3;
    t.timeSigDenominator = 8;

    // One answer of the host and the transport expected from it; answered says whether the host
    // hands over a time record at all.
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
    // Each flag alone releases just its own fields. The sample position needs no flag: it reads
    // 4096 as soon as there is a record, and 0 without one. The first row sets every flag but
    // gives no answer, so the defaults must remain.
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
        vst::AEffect record{};
        vst::CallbackLink link(&record, hostCallback);
        // The defaults come from the caller: 120 and 4/4 are filled in beforehand, and the link
        // must leave them alone where the host supplies nothing valid.
        ovra::ProcessContext x{};
        x.tempo = 120.0;
        x.timeSigNumerator = 4;
        x.timeSigDenominator = 4;
        EXPECT_EQ(link.readTransport(x), c.answered);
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
        const HostSide::Call& q = side.calls[0];
        EXPECT_EQ(q.effect, &record);
        EXPECT_EQ(q.opcode, vst::hostop::GetTime);
        EXPECT_EQ(q.index, 0);
        // The value sent is the same for each case, whatever the host then marks as valid.
        EXPECT_EQ(q.value, 0x3E00);
        EXPECT_EQ(q.ptr, nullptr);
        EXPECT_EQ(q.opt, 0.0f);
    }

    // Without a callback, or without a record to name, the host is not asked.
    for (const bool callbackWithoutRecord : {false, true}) {
        side.calls.clear();
        side.time = &t;
        vst::AEffect record{};
        vst::CallbackLink link(callbackWithoutRecord ? nullptr : &record, callbackWithoutRecord ? hostCallback : nullptr);
        ovra::ProcessContext x{};
        x.tempo = 120.0;
        EXPECT_FALSE(link.readTransport(x));
        // An event is given as its sample offset, its bytes and the number of bytes used.
        const ovra::MidiEvent e{0, {0x90, 60, 100}, 3};
        link.sendEvents(&e, 1);
        EXPECT_TRUE(side.calls.empty());
        // The tempo the caller filled in is still there after the failed read.
        EXPECT_EQ(x.tempo, 120.0);
    }
}

// The block's outgoing events reach the host as its event list, in the
// host's layout, through one callback.
TEST_F(Wrapper, OutgoingEventsReachTheHostAsItsEventList) {
    {
        vst::AEffect record{};
        vst::CallbackLink link(&record, hostCallback);
        // A note-on at sample 5 and the matching note-off at sample 9, so order, offsets and bytes
        // can be told apart on arrival.
        const ovra::MidiEvent events[2] = {{5, {0x90, 60, 100}, 3}, {9, {0x80, 60, 0}, 3}};
        link.sendEvents(events, 2);
        EXPECT_EQ(side.count(vst::hostop::ProcessEvents), 1);
        // Together with the count above this says that the two events travelled in a single call
        // and no other request was made.
        EXPECT_EQ(side.calls.size(), 1u);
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
            // The bitwise OR is 0 only if each of these fields is 0.
            EXPECT_EQ(e.flags | e.noteLength | e.noteOffset | e.detune | e.noteOffVelocity | e.reserved1 | e.reserved2, 0);
            EXPECT_EQ(e.midiData[0], status[i]);
            EXPECT_EQ(e.midiData[1], 60);
            EXPECT_EQ(e.midiData[2], i == 0 ? 100 : 0);
            // The messages are three bytes long, so the fourth byte of the host's field must be
            // zero.
            EXPECT_EQ(e.midiData[3], 0);
        }
    }
}

TEST(Dispatcher, ProgramNamesByNumber) {
    Hosted h;
    struct Row {
        int32_t opcode, index;
        intptr_t answer;
        const char* text;  // null: nothing written
    };
    // Held in a named string because the rows below keep a pointer into it.
    const std::string second24 = kSecondProgram.substr(0, 24);
    // The test effect has two programs, so index 2 is the first one out of range. The plain name
    // request answers 0 and the indexed one 1, although both write the name.
    const Row rows[] = {
        {vst::op::GetProgramName, 0, 0, "First"},
        {vst::op::GetProgramNameIndexed, 0, 1, "First"},
        {vst::op::GetProgramNameIndexed, 1, 1, second24.c_str()},
        {vst::op::GetProgramNameIndexed, 2, 0, nullptr},
        {vst::op::GetProgramNameIndexed, -1, 0, nullptr},
    };
    for (const Row& r : rows) {
        char buf[64];
        std::memset(buf, 0x5A, sizeof buf);
        EXPECT_EQ(h(r.opcode, r.index, 0, buf), r.answer) << r.opcode << "/" << r.index;
        if (r.text == nullptr) {
            EXPECT_EQ(buf[0], 0x5A);
        } else {
            EXPECT_STREQ(buf, r.text);
            EXPECT_EQ(buf[std::strlen(r.text) + 1], 0x5A);
        }
    }
    // The answer tells whether the program exists, so it is 1 even with no buffer to write to.
    EXPECT_EQ(h(vst::op::GetProgramNameIndexed, 1, 0, nullptr), 1);
    // The program number travels in the value, not in the index.
    h(vst::op::SetProgram, 0, 1);
    char buf[64];
    std::memset(buf, 0x5A, sizeof buf);
    EXPECT_EQ(h(vst::op::GetProgramName, 0, 0, buf), 0);
    EXPECT_STREQ(buf, second24.c_str()) << "the current program's name, cut at 24";
    // Byte 24 holds the terminator, so byte 25 is the first that must stay untouched.
    EXPECT_EQ(buf[25], 0x5A);
}

// Every text is cut at its limit and terminated right after; the byte after
// the terminator is never written.
TEST(Dispatcher, TextLimits) {
    Hosted h;
    // Selects the choice whose text is longer than the display limit.
    h.instance->setNormalized(kDelta, 1.0f);  // the long entry
    h.fx->declared().numInputs = 100000;  // pin numbers that overflow the short label
    h.fx->declared().numOutputs = 100000;
    // The answer and the cut text for one request. The offset is 0 for plain texts and picks out
    // one field in the record requests.
    struct Row {
        int32_t opcode, index;
        intptr_t answer;
        std::string text;
        size_t offset = 0;  // where the text lies in the host's memory
    };
    // The limits differ by request: 32 for the effect name, 64 for vendor and product, 24 for
    // programs, 31 for parameter texts, and 63 and 7 for the labels in a properties record. Pin
    // index 99999 is shown as 100000, so the short label "In100000" loses its last digit and
    // "Out100000" its last two.
    const Row rows[] = {
        {vst::op::GetEffectName, 0, 1, kName.substr(0, 32)},
        {vst::op::GetVendorString, 0, 1, kVendor.substr(0, 64)},
        {vst::op::GetProductString, 0, 1, kName.substr(0, 64)},
        {vst::op::GetProgramNameIndexed, 1, 1, kSecondProgram.substr(0, 24)},
        {vst::op::GetParamName, kLong, 0, kLongParamName.substr(0, 31)},
        {vst::op::GetParamLabel, kLong, 0, kLongUnit.substr(0, 31)},
        {vst::op::GetParamDisplay, kLong, 0, kLongDisplay.substr(0, 31)},
        {vst::op::GetParamDisplay, kDelta, 0, kLongEntry.substr(0, 31)},
        {vst::op::GetParameterProperties, kLong, 1, kLongParamName.substr(0, 63), 12},
        {vst::op::GetParameterProperties, kLong, 1, kLongParamName.substr(0, 7), 96},
        {vst::op::GetInputProperties, 99999, 1, "In 100000", 0},
        {vst::op::GetInputProperties, 99999, 1, "In10000", 72},
        {vst::op::GetOutputProperties, 99999, 1, "Out 100000", 0},
        {vst::op::GetOutputProperties, 99999, 1, "Out1000", 72},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "opcode " << r.opcode << " index " << r.index << " at " << r.offset);
        std::vector<char> buf(256, 0x5A);
        EXPECT_EQ(h(r.opcode, r.index, 0, buf.data()), r.answer);
        EXPECT_EQ(std::string(buf.data() + r.offset), r.text);
        // The three record requests are left out because they fill a whole record, so the byte
        // after a text belongs to the record and does not keep the marker.
        if (r.opcode != vst::op::GetParameterProperties && r.opcode != vst::op::GetInputProperties &&
            r.opcode != vst::op::GetOutputProperties) {
            EXPECT_EQ(buf[r.offset + r.text.size() + 1], 0x5A) << "written past the terminator";
        }
    }

    // No source text: only the terminator.
    h.fx->declared().name = nullptr;
    h.fx->declared().vendor = nullptr;
    for (int32_t op : {vst::op::GetEffectName, vst::op::GetVendorString, vst::op::GetProductString}) {
        char buf[4] = {0x5A, 0x5A, 0x5A, 0x5A};
        EXPECT_EQ(h(op, 0, 0, buf), 1);
        EXPECT_EQ(buf[0], 0);
        EXPECT_EQ(buf[1], 0x5A);
        // The answer stays 1 with no buffer either.
        EXPECT_EQ(h(op, 0, 0, nullptr), 1);
    }

    // The display text is built, and the effect asked, even without a buffer.
    const int calls = h.fx->formatCalls;
    EXPECT_EQ(h(vst::op::GetParamDisplay, kAlpha, 0, nullptr), 0);
    EXPECT_EQ(h.fx->formatCalls, calls + 1);
}

// Stepped kinds announce one whole unit as a step of the normalized scale,
// never an integer range; degenerate ranges give the whole scale as the step.
TEST(Dispatcher, ParameterPropertiesSteps) {
    // A parameter's kind and range, with the flags and step that must come out.
    struct Row {
        ovra::ParamKind kind;
        float lo, hi;
        int32_t flags;
        float step;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The step is 1 divided by the width of the range, with unrounded bounds: -2.7 to 5.9 is 8.6
    // wide and gives 1/8.6, and 0 to 2 gives 0.5. A reversed range counts by its width, so 10 to 0
    // gives 0.1. A width of 6e9 exceeds 32-bit integers and must still work. A NaN bound or a
    // width of 0 gives 1.
    const Row rows[] = {
        {ovra::ParamKind::Integer, -2.7f, 5.9f, 4, 1.0f / 8.6f},
        {ovra::ParamKind::Choice, 0.0f, 2.0f, 4, 0.5f},
        {ovra::ParamKind::Integer, 10.0f, 0.0f, 4, 0.1f},
        {ovra::ParamKind::Integer, -3e9f, 3e9f, 4, 1.0f / 6e9f},
        {ovra::ParamKind::Integer, nan, 1.0f, 4, 1.0f},
        {ovra::ParamKind::Choice, 0.0f, 0.0f, 4, 1.0f},
        {ovra::ParamKind::Toggle, 0.0f, 1.0f, 1, 0.0f},
        {ovra::ParamKind::Continuous, -2.7f, 5.9f, 0, 0.0f},
    };
    for (const Row& r : rows) {
        // Starts from the usual edge parameter and replaces just the kind and the bounds. This
        // must happen before the effect is built from it.
        ovra::ParamInfo p = edgeParam();
        p.kind = r.kind;
        p.minValue = r.lo;
        p.maxValue = r.hi;
        Hosted h(p);
        vst::VstParameterProperties props;
        // Filled with the marker first, so the zeros checked below must have been written by the
        // request.
        std::memset(&props, 0x5A, sizeof props);
        ASSERT_EQ(h(vst::op::GetParameterProperties, kEdge, 0, &props), 1);
        SCOPED_TRACE(std::to_string(r.lo) + ".." + std::to_string(r.hi));
        EXPECT_EQ(props.flags, r.flags);
        EXPECT_EQ(props.stepFloat, r.step);
        EXPECT_EQ(props.smallStepFloat, r.step);
        EXPECT_EQ(props.largeStepFloat, r.step);
        // The OR is 0 only if all four integer fields are 0.
        EXPECT_EQ(props.minInteger | props.maxInteger | props.stepInteger | props.largeStepInteger, 0);
    }
    // The edge parameter declares itself not automatable, so the answer follows the declaration
    // and not just the index range.
    Hosted h;
    EXPECT_EQ(h(vst::op::CanBeAutomated, kEdge), 0);
    EXPECT_EQ(h(vst::op::CanBeAutomated, kAlpha), 1);
}

TEST(Dispatcher, MidiAndInstrumentAnswers) {
    struct Row {
        bool isSynth, receivesMidi, sendsMidi;
        intptr_t category, midiIn, midiOut, canReceive, canSend;
    };
    // An instrument receives MIDI even if it does not say so: the second row has 16 input channels
    // and answers 1 for receiving. Sending depends on its own flag alone, and the category on
    // isSynth alone.
    const Row rows[] = {
        {false, false, false, 1, 0, 0, -1, -1},
        {true, false, false, 2, 16, 0, 1, -1},
        {false, true, false, 1, 16, 0, 1, -1},
        {false, false, true, 1, 0, 16, -1, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.isSynth << r.receivesMidi << r.sendsMidi);
        Hosted h;
        // The declaration is changed after the instance was made; the dispatcher has to read it at
        // each request for the answers to follow.
        h.fx->declared().isSynth = r.isSynth;
        h.fx->declared().receivesMidi = r.receivesMidi;
        h.fx->declared().sendsMidi = r.sendsMidi;
        EXPECT_EQ(h(vst::op::GetPlugCategory), r.category);
        EXPECT_EQ(h(vst::op::GetNumMidiInputChannels), r.midiIn);
        EXPECT_EQ(h(vst::op::GetNumMidiOutputChannels), r.midiOut);
        for (const char* t : {"receiveVstEvents", "receiveVstMidiEvent"})
            EXPECT_EQ(h(vst::op::CanDo, 0, 0, const_cast<char*>(t)), r.canReceive) << t;
        for (const char* t : {"sendVstEvents", "sendVstMidiEvent"})
            EXPECT_EQ(h(vst::op::CanDo, 0, 0, const_cast<char*>(t)), r.canSend) << t;
        // The time answer is the same for all four combinations.
        EXPECT_EQ(h(vst::op::CanDo, 0, 0, const_cast<char*>("receiveVstTimeInfo")), 1);
        EXPECT_EQ(h(vst::op::GetVendorVersion), 7);
    }
}

// The host's event list, laid out word by word for this build's width:
// count, a reserved word, then one pointer per event.
struct HostEvents {
    // The pointers in words refer to elements of events. Adding an event may move them, so the
    // list must be built again after that.
    std::vector<vst::VstMidiEvent> events;
    std::vector<void*> words;

    // The defaults give a plain three-byte MIDI event; a type other than 1 stands for an event
    // that is not MIDI.
    void add(int32_t delta, uint8_t status, uint8_t d1 = 0x40, uint8_t d2 = 0x7F, int32_t type = 1) {
        vst::VstMidiEvent e{};
        e.type = type;
        e.byteSize = 32;
        e.deltaFrames = delta;
        e.midiData[0] = status;
        e.midiData[1] = d1;
        e.midiData[2] = d2;
        events.push_back(e);
    }
    // The result points into this object and holds until the next call or the next added event.
    // The argument names events, counted from 0, whose pointers are to be null while the count
    // still includes them.
    void* list(std::vector<size_t> nulls = {}) {
        // Starts from null words, which also clears the reserved word and, on a 64-bit build, the
        // half of word 0 behind the count.
        words.assign(2 + events.size(), nullptr);
        const int32_t count = static_cast<int32_t>(events.size());
        std::memcpy(words.data(), &count, 4);
        for (size_t i = 0; i < events.size(); ++i) words[2 + i] = &events[i];
        for (size_t i : nulls) words[2 + i] = nullptr;
        return words.data();
    }
};

TEST(Events, SizesFromTheStatusByte) {
    struct Row {
        uint8_t status, size;
    };
    // Samples both ends of each range. Bytes below 0x80 and most channel messages take 3, 0xC0 to
    // 0xDF take 2, and from 0xF0 on the size depends on the single message.
    const Row rows[] = {{0x00, 3}, {0x7F, 3}, {0x80, 3}, {0x90, 3}, {0xB0, 3}, {0xBF, 3}, {0xC0, 2},
                        {0xC5, 2}, {0xD0, 2}, {0xDF, 2}, {0xE0, 3}, {0xEF, 3}, {0xF0, 1}, {0xF1, 2},
                        {0xF2, 3}, {0xF3, 2}, {0xF4, 1}, {0xF7, 1}, {0xF8, 1}, {0xFF, 1}};
    Hosted h;
    HostEvents in;
    for (const Row& r : rows) in.add(0, r.status, 0x12, 0x34);
    EXPECT_EQ(h(vst::op::ProcessEvents, 0, 0, in.list()), 1);
    // Read before a block is played, since playing empties the queue.
    ASSERT_EQ(h.instance->numQueuedEvents(), static_cast<int32_t>(std::size(rows)));
    for (size_t i = 0; i < std::size(rows); ++i) {
        const ovra::MidiEvent& e = h.instance->queuedEvent(static_cast<int32_t>(i));
        EXPECT_EQ(e.size, rows[i].size) << std::hex << int{rows[i].status};
        EXPECT_EQ(e.data[0], rows[i].status);
        // The data bytes are kept even where the size says they are not part of the message, as
        // with 0xF8 and a size of 1.
        EXPECT_EQ(e.data[1], 0x12);
        EXPECT_EQ(e.data[2], 0x34);
    }
}

TEST(Events, DeliveryToTheBlock) {
    Hosted h;
    HostEvents in;
    in.add(10, 0x90);
    // An offset before the block is raised to 0 on delivery.
    in.add(-3, 0x80);
    in.add(5, 0xB0);
    in.add(7, 0xF0, 0, 0, 6);  // not a MIDI event
    in.add(8, 0x91);           // its pointer is null
    EXPECT_EQ(h(vst::op::ProcessEvents, 0, 0, in.list({4})), 1);
    // Five events were listed; the one of another type and the one with the null pointer are
    // skipped, without ending the walk or changing the answer.
    ASSERT_EQ(h.instance->numQueuedEvents(), 3);
    // The queue still has the order of arrival at this point: 10, 0, 5.
    EXPECT_EQ(h.instance->queuedEvent(0).sampleOffset, 10);
    EXPECT_EQ(h.instance->queuedEvent(1).sampleOffset, 0);
    EXPECT_EQ(h.instance->queuedEvent(2).sampleOffset, 5);

    // A second delivery adds to the first; an empty or missing list changes nothing.
    HostEvents more;
    // Lies beyond the block played below. The offset can be limited only then, as the block's
    // length is not known at delivery.
    more.add(300, 0xE0);
    EXPECT_EQ(h(vst::op::ProcessEvents, 0, 0, more.list()), 1);
    HostEvents none;
    EXPECT_EQ(h(vst::op::ProcessEvents, 0, 0, none.list()), 1);
    // Overwrites the count in the list just built, giving -5 in little-endian byte order. A
    // negative count must be treated like an empty list.
    std::memcpy(none.words.data(), "\xFB\xFF\xFF\xFF", 4);  // count -5
    EXPECT_EQ(h(vst::op::ProcessEvents, 0, 0, none.words.data()), 1);
    EXPECT_EQ(h(vst::op::ProcessEvents, 0, 0, nullptr), 1);
    EXPECT_EQ(h.instance->numQueuedEvents(), 4);

    h.block(128);
    ASSERT_EQ(h.fx->seen.size(), 4u);
    // The block gets the events sorted by offset: 10, 0, 5 and 300 become 0, 5, 10 and 127, the
    // last one moved to the final frame of 128.
    const int32_t offsets[] = {0, 5, 10, 127};
    const uint8_t statuses[] = {0x80, 0xB0, 0x90, 0xE0};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(h.fx->seen[i].sampleOffset, offsets[i]);
        EXPECT_EQ(h.fx->seen[i].data[0], statuses[i]);
    }
    h.block(128);
    EXPECT_TRUE(h.fx->seen.empty()) << "the next block saw the same events";
}

TEST(Events, AtMost1024Queued) {
    Hosted h;
    HostEvents first, second;
    // The offsets tell the two lists apart: 0 to 999 in the first, 2000 to 2099 in the second.
    for (int i = 0; i < 1000; ++i) first.add(i, 0x90);
    for (int i = 0; i < 100; ++i) second.add(2000 + i, 0x80);
    EXPECT_EQ(h(vst::op::ProcessEvents, 0, 0, first.list()), 1);
    EXPECT_EQ(h(vst::op::ProcessEvents, 0, 0, second.list()), 1);
    ASSERT_EQ(h.instance->numQueuedEvents(), ovra::kMaxEvents);
    // 1000 events leave room for 24, and the last of these has the offset 2000 + 23.
    EXPECT_EQ(h.instance->queuedEvent(1023).sampleOffset, 2023) << "the first 24 of the second list fit";
    // A full queue drops the whole list, and the answer is still 1.
    EXPECT_EQ(h(vst::op::ProcessEvents, 0, 0, second.list()), 1);
    EXPECT_EQ(h.instance->numQueuedEvents(), ovra::kMaxEvents);
    // Longer than the largest offset, so no event has to be moved.
    h.block(4096);
    EXPECT_EQ(h.fx->seen.size(), 1024u);
    EXPECT_EQ(h.instance->numQueuedEvents(), 0);
}

// Sample rate and block size mark the effect unprepared; the next switch-on
// or block prepares it once, for the last values.
TEST(Dispatcher, SampleRateAndBlockSizeThenSwitchOnPreparesOnce) {
    using Prepared = std::vector<std::pair<double, int32_t>>;
    Hosted h;
    EXPECT_EQ(h(vst::op::SetSampleRate, 0, 0, nullptr, 48000.0f), 0);
    // The second rate replaces the first. A float holds 44100.5 exactly, so the comparison with a
    // double below is exact.
    EXPECT_EQ(h(vst::op::SetSampleRate, 0, 0, nullptr, 44100.5f), 0);
    // On a 64-bit build the value gets a bit above the low 32. The effect must see 512, so just
    // the low half counts; on a 32-bit build there is no such bit to add.
    const intptr_t highBits = sizeof(intptr_t) == 8 ? static_cast<intptr_t>(int64_t{1} << 32) : 0;
    EXPECT_EQ(h(vst::op::SetBlockSize, 0, highBits + 512), 0);
    EXPECT_TRUE(h.fx->prepares.empty()) << "prepared before the switch-on";
    EXPECT_EQ(h(vst::op::MainsChanged, 0, 0), 0);
    EXPECT_EQ(h.fx->resets, 0) << "switching off did something";
    EXPECT_EQ(h(vst::op::MainsChanged, 0, 1), 0);
    EXPECT_EQ(h.fx->prepares, (Prepared{{44100.5, 512}}));
    EXPECT_EQ(h.fx->resets, 1);
    // A value of -1 switches on as well, so the test is for non-zero. Nothing changed since the
    // last preparation, so this time there is only a reset.
    EXPECT_EQ(h(vst::op::MainsChanged, 0, -1), 0);
    EXPECT_EQ(h.fx->prepares.size(), 1u) << "prepared again without a change";
    EXPECT_EQ(h.fx->resets, 2);
    h.block(64);
    EXPECT_EQ(h.fx->prepares.size(), 1u);

    // A new block size alone makes the next block prepare again, with the rate kept from before.
    // The second block of 32 frames finds the effect prepared and adds no entry.
    h(vst::op::SetBlockSize, 0, 64);
    h.block(32);
    h.block(32);
    h(vst::op::SetSampleRate, 0, 0, nullptr, 96000.0f);
    h.block(32);
    // Each entry holds the rate and the largest block size set by then, not the number of frames
    // played: the blocks had 32 frames, the entries say 64.
    EXPECT_EQ(h.fx->prepares, (Prepared{{44100.5, 512}, {44100.5, 64}, {96000.0, 64}}));
}

// Pins pair up into stereo from the first: an even pin with a partner after it.
TEST(Dispatcher, PinFlagsPairPinsFromTheFirst) {
    struct Row {
        int32_t pins;
        std::vector<int32_t> flags;
    };
    // With three pins the first two form a pair, giving 3 and 1, and the third has no partner and
    // gets 1. With four it starts a pair of its own and gets 3.
    const Row rows[] = {{1, {1}}, {2, {3, 1}}, {3, {3, 1, 1}}, {4, {3, 1, 3, 1}}, {5, {3, 1, 3, 1, 1}}};
    for (const Row& r : rows) {
        Hosted h;
        h.fx->declared().numInputs = r.pins;
        h.fx->declared().numOutputs = r.pins;
        // Goes one pin past the end on purpose, to check that it is refused.
        for (int32_t pin = 0; pin <= r.pins; ++pin) {
            for (int32_t op : {vst::op::GetInputProperties, vst::op::GetOutputProperties}) {
                // Left unset, so the flags may be read only after the request has answered 1.
                vst::VstPinProperties props;
                const intptr_t answer = h(op, pin, 0, &props);
                if (pin == r.pins) {
                    EXPECT_EQ(answer, 0) << r.pins << " pins, pin " << pin;
                } else {
                    EXPECT_EQ(answer, 1);
                    EXPECT_EQ(props.flags, r.flags[static_cast<size_t>(pin)]) << r.pins << " pins, pin " << pin;
                }
            }
        }
    }
}

TEST(Dispatcher, CloseDestroysTheEffect) {
    Hosted h;
    // The flag is global and earlier tests have destroyed effects too, so it must be cleared
    // before the request.
    gDestroyed = false;
    // The index, value and pointer have no meaning for this request and must not change what it
    // does.
    EXPECT_EQ(h(vst::op::Close, 5, 5, &h), 0);
    EXPECT_TRUE(gDestroyed);
    h.record = nullptr;  // freed by the close request
}

}  // namespace
