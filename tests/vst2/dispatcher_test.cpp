// The dispatcher through the project's host, against the built library: what
// every request answers, what it writes into the host's memory (and nothing
// past it), and that no request traps, whatever the index or pointer.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "testhost/test_host.h"

namespace {

// Sends dispatcher requests to the built plug-in and compares its answers, and the bytes it leaves
// in the caller's buffers, with expectations written out by hand. GoogleTest builds the fixture
// anew for each test, so a test starts from an instance with default parameters and no earlier
// requests. Buffers are filled with a marker byte first, which makes a stray write show up as a
// difference. One test drives a raw record from the entry point instead, because it ends by
// closing it, and the last test compares rendered audio rather than answers.
constexpr int kParams = 9;
// Must not be zero: the effect writes terminators and zero padding, and those have to differ from
// a byte it left alone.
constexpr uint8_t kUntouched = 0x5A;

// Copies the value in the machine's own byte order and needs no alignment at the offset. The
// caller must leave four bytes of room.
void put32(std::vector<uint8_t>& b, size_t offset, int32_t v) { std::memcpy(b.data() + offset, &v, 4); }
// The terminator is copied too, so the text needs its length plus one byte at the offset.
void putText(std::vector<uint8_t>& b, size_t offset, const char* s) {
    std::memcpy(b.data() + offset, s, std::strlen(s) + 1);
}

// The 30 requests the effect handles; every other opcode is answered 0.
const std::set<int32_t> kHandled = {1,  2,  3,  5,  6,  7,  8,  10, 11, 12, 23, 24, 25, 26, 27,
                                    29, 33, 34, 35, 45, 47, 48, 49, 51, 52, 56, 58, 77, 78, 79};

class DispatcherTest : public ::testing::Test {
protected:
    // The members, fx among them, are constructed before this runs. The load check comes first so
    // that a library that failed to load is reported with its own error text; a fatal failure here
    // keeps the test body from running.
    void SetUp() override {
        ASSERT_TRUE(testhost::pluginUnderTest().ok()) << testhost::pluginUnderTest().error();
        ASSERT_TRUE(fx.ok());
    }
    std::vector<uint8_t> buffer(size_t n = 512) { return std::vector<uint8_t>(n, kUntouched); }

    // Declared before fx because fx is handed its address: members are built in this order and
    // destroyed in reverse, so the script outlives the instance that uses it.
    testhost::HostScript host;
    testhost::Instance fx{testhost::pluginUnderTest(), &host};
};

// Sends opcodes below the range, above it and in the gaps of kHandled. The value 1 and a real
// buffer go along, so that a request acted on by mistake would have something to work with.
TEST_F(DispatcherTest, UnhandledOpcodesAnswerZeroAndDoNothing) {
    std::vector<int32_t> opcodes = {-1, -2,  -100, std::numeric_limits<int32_t>::min(), 80,
                                    81, 128, 1000, std::numeric_limits<int32_t>::max()};
    // Of the 80 opcodes from 0 to 79, 30 are handled, so this adds 50 to the nine listed above.
    for (int32_t op = 0; op < 80; ++op)
        if (kHandled.count(op) == 0) opcodes.push_back(op);
    // The saved state is taken before and after the loop, so a change that left no trace in the
    // answer or the buffer can still be noticed.
    const std::vector<uint8_t> chunkBefore = fx.getChunk();
    for (int32_t op : opcodes) {
        std::vector<uint8_t> buf = buffer();
        EXPECT_EQ(fx.dispatch(op, 0, 1, buf.data(), 48000.0f), 0) << "opcode " << op;
        EXPECT_EQ(buf, buffer()) << "opcode " << op << " wrote";
    }
    EXPECT_EQ(fx.getChunk(), chunkBefore);
    EXPECT_EQ(fx.dispatch(vst::op::GetProgram), 0);
}

// Every handled request with a null pointer and with indexes out of range:
// answered, never trapped (the sanitizer build runs this too). The record is
// made by hand so that the close request can be checked at the end.
TEST_F(DispatcherTest, HandledOpcodesAnswerNullPointersAndBadIndexes) {
    // Two expected answers per opcode, since some requests depend on the pointer and others on the
    // index: 23 answers 147 only when it gets a buffer, while 26 and 29 answer 1 for index 0 and 0
    // for an index out of range.
    struct Row {
        int32_t opcode;
        intptr_t withNullPointer;  // index 0, value 0, no pointer
        intptr_t withBadIndex;     // index out of range, a zeroed buffer, value 0
    };
    const Row rows[] = {
        {2, 0, 0},  {3, 0, 0},        {5, 0, 0},  {6, 0, 0},  {7, 0, 0},  {8, 0, 0},        {10, 0, 0}, {11, 0, 0},
        {12, 0, 0}, {23, 0, 147},     {24, 0, 0}, {25, 1, 1}, {26, 1, 0}, {27, 0, 0},       {29, 1, 0}, {33, 0, 0},
        {34, 0, 0}, {35, 1, 1},       {45, 1, 1}, {47, 1, 1}, {48, 1, 1}, {49, 1000, 1000}, {51, 0, 0}, {52, 0, 0},
        {56, 0, 0}, {58, 2400, 2400}, {77, 1, 1}, {78, 0, 0}, {79, 0, 0},
    };
    // Ties the table to kHandled by count: 29 rows and the close request make 30. A new handled
    // request needs an entry in both places.
    ASSERT_EQ(std::size(rows) + 1, kHandled.size());  // plus the close request

    // The record is made without a host callback, so these requests also run with no host to ask.
    vst::AEffect* e = testhost::pluginUnderTest().entry()(nullptr);
    ASSERT_NE(e, nullptr);
    const int32_t badIndexes[] = {-1, kParams, 1000, std::numeric_limits<int32_t>::min(),
                                  std::numeric_limits<int32_t>::max()};
    const intptr_t oddValues[] = {-1, std::numeric_limits<intptr_t>::min(), std::numeric_limits<intptr_t>::max()};
    const float oddOptions[] = {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(),
                                std::numeric_limits<float>::infinity()};
    // Aligned to eight bytes because requests may treat the buffer as a record or store a pointer
    // in it, not just text.
    alignas(8) uint8_t zeroed[1024];
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "opcode " << r.opcode);
        EXPECT_EQ(e->dispatcher(e, r.opcode, 0, 0, nullptr, 44100.0f), r.withNullPointer);
        for (int32_t index : badIndexes) {
            // Cleared again before each call, as the previous request may have written to it.
            // Zeroed memory reads as an empty text or as an event list with a count of 0.
            std::memset(zeroed, 0, sizeof zeroed);
            EXPECT_EQ(e->dispatcher(e, r.opcode, index, 0, zeroed, 44100.0f), r.withBadIndex) << "index " << index;
            // The answers are not compared in these two loops; what counts is that the calls
            // return.
            for (intptr_t value : oddValues) e->dispatcher(e, r.opcode, index, value, nullptr, 44100.0f);
            // The sample rate travels in the option, so the last rate this record is sent is
            // infinity. The block played after the loops runs with whatever the effect made of
            // that.
            for (float option : oddOptions) e->dispatcher(e, r.opcode, index, 1, nullptr, option);
        }
    }

    // Still whole: it plays a block and saves its state.
    float in[64] = {}, outL[64], outR[64];
    float* ins[2] = {in, in};
    float* outs[2] = {outL, outR};
    e->processReplacing(e, ins, outs, 64);
    for (float s : outL) EXPECT_TRUE(std::isfinite(s));
    void* chunk = nullptr;
    // The request stores the chunk's address through the pointer and answers its size, the same
    // 147 that the table expects from request 23.
    EXPECT_EQ(e->dispatcher(e, vst::op::GetChunk, 0, 0, &chunk, 0.0f), 147);

    // Without its object every request is answered 0 and nothing happens.
    void* object = e->object;
    // The object is put back after the loop, since without it the final close request would also
    // do nothing and the effect would be left behind.
    e->object = nullptr;
    // The range takes in the close request as well, so the record has to survive it here: the code
    // below still uses it.
    for (int32_t op = -2; op <= 81; ++op) {
        std::memset(zeroed, kUntouched, sizeof zeroed);
        EXPECT_EQ(e->dispatcher(e, op, 0, 1, zeroed, 44100.0f), 0) << "opcode " << op << " without object";
        EXPECT_EQ(zeroed[0], kUntouched) << "opcode " << op << " without object wrote";
    }
    e->object = object;
    // The index and value of -1 must not matter to the close request. The record may not be
    // touched after this call.
    EXPECT_EQ(e->dispatcher(e, vst::op::Close, -1, -1, nullptr, 0.0f), 0);
}

TEST_F(DispatcherTest, FixedAnswers) {
    struct Row {
        int32_t opcode, index;
        intptr_t value, answer;
    };
    // Precision 0 is accepted, while 1, 2 and -1 are refused. The automation rows test both edges
    // of the parameter range: 0 and 8 exist, 9 and -1 do not.
    const Row rows[] = {
        {vst::op::GetProgram, 0, 0, 0},
        {vst::op::GetPlugCategory, 0, 0, 1},
        {vst::op::GetVendorVersion, 0, 0, 1000},
        {vst::op::GetTailSize, 0, 0, 0},
        {vst::op::GetVstVersion, 0, 0, 2400},
        {vst::op::SetProcessPrecision, 0, 0, 1},
        {vst::op::SetProcessPrecision, 0, 1, 0},
        {vst::op::SetProcessPrecision, 0, 2, 0},
        {vst::op::SetProcessPrecision, 0, -1, 0},
        {vst::op::GetNumMidiInputChannels, 0, 0, 0},
        {vst::op::GetNumMidiOutputChannels, 0, 0, 0},
        {vst::op::CanBeAutomated, 0, 0, 1},
        {vst::op::CanBeAutomated, 1, 0, 1},
        {vst::op::CanBeAutomated, 8, 0, 1},
        {vst::op::CanBeAutomated, 9, 0, 0},
        {vst::op::CanBeAutomated, -1, 0, 0},
    };
    for (const Row& r : rows)
        EXPECT_EQ(fx.dispatch(r.opcode, r.index, r.value), r.answer) << "opcode " << r.opcode << " index " << r.index;
}

TEST_F(DispatcherTest, Texts) {
    struct Row {
        int32_t opcode, index;
        const char* text;
        intptr_t answer;
    };
    // The three arrays are indexed by parameter number and describe a fresh instance, so the
    // displays are those of the default values.
    const char* names[kParams] = {"Output", "Voice", "Possession", "Mix", "Throat", "Horde", "Crypt", "Rasp", "Bypass"};
    const char* units[kParams] = {"%", "", "%", "%", "%", "%", "%", "", ""};
    const char* displays[kParams] = {"100", "The Abyss", "85", "95", "60", "46", "33", "On", "Off"};
    std::vector<Row> rows = {
        {vst::op::GetEffectName, 0, "Gravemaw", 1},
        {vst::op::GetVendorString, 0, "Hollowquill", 1},
        {vst::op::GetProductString, 0, "Gravemaw", 1},
        {vst::op::GetProgramName, 0, "Default", 0},
    };
    // Parameter texts answer 0 although they are written, unlike the effect, vendor and product
    // texts above, which answer 1.
    for (int i = 0; i < kParams; ++i) {
        rows.push_back({vst::op::GetParamName, i, names[i], 0});
        rows.push_back({vst::op::GetParamLabel, i, units[i], 0});
        rows.push_back({vst::op::GetParamDisplay, i, displays[i], 0});
    }
    for (const Row& r : rows) {
        std::vector<uint8_t> buf = buffer();
        EXPECT_EQ(fx.dispatch(r.opcode, r.index, 0, buf.data()), r.answer) << r.opcode << "/" << r.index;
        const size_t n = std::strlen(r.text);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data())), r.text) << r.opcode << "/" << r.index;
        EXPECT_EQ(buf[n], 0);
        // The byte after the terminator must still hold the marker. For "Mix" that is buf[4],
        // after three letters and the NUL at buf[3].
        EXPECT_EQ(buf[n + 1], kUntouched) << r.opcode << "/" << r.index << " wrote past the NUL";
    }

    // Display texts follow the cells.
    struct Shown {
        int32_t index;
        float value;
        const char* text;
    };
    // Runs after the table above, which needs the default values. The two On/Off parameters pin
    // the switching point from both sides: 0.49 still shows Off and 0.5 shows On.
    const Shown shown[] = {{1, 0.5f, "The Corruption"}, {1, 0.96f, "Frostmourne"}, {0, 0.5f, "50"},
                           {7, 0.49f, "Off"},           {8, 0.5f, "On"},           {2, 0.0f, "0"}};
    for (const Shown& s : shown) {
        fx.setParameter(s.index, s.value);
        EXPECT_EQ(fx.text(vst::op::GetParamDisplay, s.index), s.text);
    }
}

// The expected records are laid out here from the published offsets. The
// stepped parameter (Voice) announces its steps on the normalized scale, one
// voice each, and no integer range: hosts that take an integer range hand its
// plain values to setParameter unscaled.
TEST_F(DispatcherTest, ParameterPropertiesByteForByte) {
    struct Row {
        const char* label;
        const char* shortLabel;
        int32_t flags;
        float step;
    };
    // Voice has twelve choices, hence a step of 1/11 from one to the next. "Possession" is
    // shortened to seven characters, which with the terminator fill the eight bytes of the short
    // label.
    const Row rows[kParams] = {
        {"Output", "Output", 0, 0.0f},       {"Voice", "Voice", 4, 1.0f / 11.0f}, {"Possession", "Possess", 0, 0.0f},
        {"Mix", "Mix", 0, 0.0f},             {"Throat", "Throat", 0, 0.0f},       {"Horde", "Horde", 0, 0.0f},
        {"Crypt", "Crypt", 0, 0.0f},         {"Rasp", "Rasp", 1, 0.0f},           {"Bypass", "Bypass", 1, 0.0f},
    };
    for (int i = 0; i < kParams; ++i) {
        // The record is 152 bytes and starts as zeros, so fields not set below, the integer range
        // among them, must be written as zero.
        std::vector<uint8_t> expected(152, 0);
        // The step, small step and large step fields lie side by side and carry the same value.
        for (const size_t offset : {0, 4, 8}) std::memcpy(&expected[offset], &rows[i].step, 4);
        putText(expected, 12, rows[i].label);
        put32(expected, 76, rows[i].flags);
        putText(expected, 96, rows[i].shortLabel);
        // Adds eight marker bytes after the record; a write past its end would overwrite them.
        expected.resize(160, kUntouched);

        std::vector<uint8_t> buf = buffer(160);
        EXPECT_EQ(fx.dispatch(vst::op::GetParameterProperties, i, 0, buf.data()), 1) << i;
        EXPECT_EQ(buf, expected) << "parameter " << i;
    }
    // A refused index must leave the buffer as it was, without even zeroing the record first.
    for (int32_t bad : {-1, kParams}) {
        std::vector<uint8_t> buf = buffer(160);
        EXPECT_EQ(fx.dispatch(vst::op::GetParameterProperties, bad, 0, buf.data()), 0);
        EXPECT_EQ(buf, buffer(160));
    }
}

TEST_F(DispatcherTest, PinPropertiesByteForByte) {
    struct Row {
        int32_t opcode, index;
        intptr_t answer;
        const char* label;
        const char* shortLabel;
        int32_t flags;
    };
    // A null label marks a row that must be refused. The first pin of the pair has flags 3 and its
    // partner 1.
    const Row rows[] = {
        {vst::op::GetInputProperties, 0, 1, "In 1", "In1", 3},
        {vst::op::GetInputProperties, 1, 1, "In 2", "In2", 1},
        {vst::op::GetOutputProperties, 0, 1, "Out 1", "Out1", 3},
        {vst::op::GetOutputProperties, 1, 1, "Out 2", "Out2", 1},
        {vst::op::GetInputProperties, 2, 0, nullptr, nullptr, 0},
        {vst::op::GetOutputProperties, 2, 0, nullptr, nullptr, 0},
        {vst::op::GetInputProperties, -1, 0, nullptr, nullptr, 0},
    };
    for (const Row& r : rows) {
        std::vector<uint8_t> expected = buffer(136);
        if (r.label != nullptr) {
            // An accepted pin fills 128 bytes, with zeros where no field is set. The last eight
            // bytes of the 136 stay marked as a guard; for a refused pin the whole buffer does.
            std::fill(expected.begin(), expected.begin() + 128, 0);
            putText(expected, 0, r.label);
            put32(expected, 64, r.flags);
            putText(expected, 72, r.shortLabel);
        }
        std::vector<uint8_t> buf = buffer(136);
        EXPECT_EQ(fx.dispatch(r.opcode, r.index, 0, buf.data()), r.answer) << r.opcode << "/" << r.index;
        EXPECT_EQ(buf, expected) << r.opcode << "/" << r.index;
    }
}

TEST_F(DispatcherTest, Capabilities) {
    struct Row {
        const char* text;
        intptr_t answer;
    };
    // The answers have three values: 1 for yes, -1 for no and 0 for a text the effect does not
    // know. The match is exact, so a capital letter, a trailing space or a missing last letter
    // turns a known text into an unknown one.
    const Row rows[] = {
        {"receiveVstEvents", -1},
        {"receiveVstMidiEvent", -1},
        {"sendVstEvents", -1},
        {"sendVstMidiEvent", -1},
        {"receiveVstTimeInfo", 1},
        {"bypass", -1},
        {"offline", -1},
        {"", 0},
        {"Bypass", 0},
        {"receiveVstTimeInfo ", 0},
        {"receiveVstTimeInf", 0},
        {"plugAsChannelInsert", 0},
        {"sendVstTimeInfo", 0},
    };
    for (const Row& r : rows)
        EXPECT_EQ(fx.dispatch(vst::op::CanDo, 0, 0, const_cast<char*>(r.text)), r.answer) << '"' << r.text << '"';
    EXPECT_EQ(fx.dispatch(vst::op::CanDo, 0, 0, nullptr), 0);
}

// The host's list: count, a pointer-sized reserved word, then the pointers,
// laid out here word by word for this build's width.
TEST_F(DispatcherTest, EventDeliveryAnswersOne) {
    // More events than the queue holds. The vector must not grow once the list below has taken the
    // addresses of its elements.
    std::vector<vst::VstMidiEvent> events(1100);
    for (size_t i = 0; i < events.size(); ++i) {
        events[i] = {};
        events[i].type = 1;
        events[i].byteSize = 32;
        // Offsets run from -10 to 289, so some lie before the 128-frame block and some after it.
        events[i].deltaFrames = static_cast<int32_t>(i % 300) - 10;
        // Runs through the status bytes 0x80 to 0xFF, system messages included.
        events[i].midiData[0] = static_cast<uint8_t>(0x80 + i % 0x80);
    }
    std::vector<void*> list(2 + events.size());
    const int32_t count = static_cast<int32_t>(events.size());
    // The count takes the first four bytes of word 0. On a 64-bit build the rest of that word
    // stays zero, as the vector starts out with null pointers.
    std::memcpy(list.data(), &count, 4);
    for (size_t i = 0; i < events.size(); ++i) list[2 + i] = &events[i];

    EXPECT_EQ(fx.dispatch(vst::op::ProcessEvents, 0, 0, nullptr), 1);
    EXPECT_EQ(fx.dispatch(vst::op::ProcessEvents, 0, 0, list.data()), 1);
    EXPECT_EQ(fx.dispatch(vst::op::ProcessEvents, 0, 0, list.data()), 1);  // all beyond the limit
    float in[128] = {}, outL[128], outR[128];
    float* ins[2] = {in, in};
    float* outs[2] = {outL, outR};
    fx.processReplacing(ins, outs, 128);
    for (float s : outL) EXPECT_TRUE(std::isfinite(s));
}

// Sample rate and block size only mark the effect unprepared; the switch-on
// prepares it for the new rate and resets it.
TEST_F(DispatcherTest, SwitchOnPreparesForTheNewRateAndResets) {
    // Renders 16384 frames of seeded noise in blocks of 256 and returns the left output followed
    // by the right. Equal seeds give equal input, so two instances can be compared sample by
    // sample.
    auto play = [](testhost::Instance& i, uint32_t seed) {
        // Long enough to reach past the longest echo delay.
        std::vector<float> inL(16384), inR(16384), outL(16384), outR(16384);
        uint32_t s = seed;
        for (size_t k = 0; k < inL.size(); ++k) {
            s = s * 1664525u + 1013904223u;
            // The shift leaves 24 bits, 0 to 2^24 - 1. Subtracting 2^23 and dividing by 2^24 gives
            // samples from -0.5 to just below 0.5.
            inL[k] = static_cast<float>(static_cast<int32_t>(s >> 8) - (1 << 23)) / static_cast<float>(1 << 24);
            inR[k] = 0.5f * inL[k];
        }
        i.render(inL.data(), inR.data(), outL.data(), outR.data(), inL.size(), 256);
        outL.insert(outL.end(), outR.begin(), outR.end());
        return outL;
    };
    testhost::HostScript h2, h3;
    testhost::Instance lazy(testhost::pluginUnderTest(), &h2), at44(testhost::pluginUnderTest(), &h3);
    // This instance gets the rate but no switch-on, so its first block has to prepare it. It
    // serves as the reference for fx.
    lazy.setSampleRate(48000.0f);
    // The second rate replaces the first, so 96000 Hz must leave no trace in the sound.
    fx.setSampleRate(96000.0f);
    fx.setSampleRate(48000.0f);
    fx.setBlockSize(512);
    EXPECT_EQ(fx.dispatch(vst::op::MainsChanged, 0, 0), 0);  // switching off does nothing
    fx.switchOn();
    const std::vector<float> first = play(fx, 1);
    EXPECT_TRUE(first == play(lazy, 1)) << "the switch-on did not prepare for 48000 Hz";
    // Guards the check above: if the rate made no difference to the output, that comparison would
    // pass whatever the switch-on did.
    EXPECT_FALSE(first == play(at44, 1)) << "the rate is not heard";

    // Leaves sound from another seed in the effect, so that a missing reset would be heard in the
    // comparison with a fresh instance.
    play(fx, 2);
    fx.switchOn();  // prepared already: only resets
    testhost::HostScript h4;
    testhost::Instance fresh(testhost::pluginUnderTest(), &h4);
    fresh.setSampleRate(48000.0f);
    EXPECT_TRUE(play(fx, 3) == play(fresh, 3)) << "the second switch-on did not reset";
}

}  // namespace
