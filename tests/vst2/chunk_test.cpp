// State chunks and programs through the project's host, against the built
// library. A load that is accepted must also reset the effect before the next
// block; a refused one must change nothing at all. Both are told apart by
// the audio: after a reset the effect sounds exactly like a fresh instance
// with the same values, without one it still carries what it heard before.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "testhost/test_host.h"
#include "tests/support/float_bits.h"

namespace {

// Drives the built library through the test host and checks how it saves its state, takes in
// well-formed and damaged chunks, and answers program calls. Chunk builds input bytes field by
// field, while Cells is a snapshot of the normalized parameter values that can be compared before
// and after a load. The fixture supplies the reference audio: freshProbe stands for an effect that
// was reset, untouchedProbe for one left alone. A test that judges a load by sound sets the cells,
// plays the history, loads, then plays the probe. That order has to match untouchedProbe, because
// the audio is compared bit for bit.
constexpr int kParams = 9;
using Cells = std::array<float, kParams>;

Cells cells(testhost::Instance& fx) {
    Cells c{};
    for (int i = 0; i < kParams; ++i) c[i] = fx.getParameter(i);
    return c;
}

void setCells(testhost::Instance& fx, const Cells& c) {
    for (int i = 0; i < kParams; ++i) fx.setParameter(i, c[i]);
}

// Compares bit patterns, so 0.0 and -0.0 count as different and a value that was merely recomputed
// to something close fails. The failures are not fatal: one run reports each cell that is off.
void expectSameCells(const Cells& actual, const Cells& expected) {
    for (int i = 0; i < kParams; ++i)
        EXPECT_EQ(bits(actual[i]), bits(expected[i]))
            << "parameter " << i << ": " << actual[i] << " vs " << expected[i];
}

// A chunk written byte by byte, little-endian, as a host would have stored it.
struct Chunk {
    std::vector<uint8_t> b;

    // Reads exactly four characters of the magic and no terminator. The count is written as given
    // and is not tied to the records added later, which lets a case announce more records than it
    // holds.
    explicit Chunk(uint32_t version = 2, uint32_t count = 0, const char* magic = "OVRP") {
        b.assign(magic, magic + 4);
        u32(version).u32(count);
    }
    Chunk& byte(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    // Shifts the lowest byte out first, so the result does not depend on the byte order of the
    // machine: 100.0f has the bits 0x42C80000 and is stored as 00 00 C8 42.
    Chunk& u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) byte(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Chunk& f32(float f) { return u32(bits(f)); }
    // One length byte, then the characters without a terminator. The length has to fit that byte,
    // so an identifier may have at most 255 characters.
    Chunk& id(const std::string& s) {
        byte(static_cast<uint8_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    // A version 2 record: identifier, plain value, normalized value, so 9 bytes plus the
    // identifier. For "mix" that makes 12.
    Chunk& rec(const std::string& name, float plain, float normalized) { return id(name).f32(plain).f32(normalized); }
    // A version 1 record, which ends after the plain value. Under a version 2 header it serves as
    // a record that stops too early.
    Chunk& rec1(const std::string& name, float plain) { return id(name).f32(plain); }
    // Shortens the bytes built so far, for truncated input; a size beyond the present one would
    // append zeros instead.
    Chunk& cut(size_t size) {
        b.resize(size);
        return *this;
    }
    // Copies the bytes out. The builder calls return a reference to what is usually a temporary,
    // so a chain has to be converted within the same statement, as the initializers here do.
    operator std::vector<uint8_t>() const { return b; }
};

// Audio: a block of history, then the probe whose output is compared.
constexpr int32_t kBlock = 256;
// Both lengths are whole multiples of kBlock, 32 blocks of history and 16 of probe, so no render
// ends in a shorter block.
constexpr size_t kHistoryFrames = 8192;
constexpr size_t kProbeFrames = 4096;

// A linear congruential generator, so a seed gives the same samples in each run and for each
// instance compared. Dropping the low 8 bits leaves 24, which a float holds exactly; centred and
// divided by 2^24 they lie in [-0.5, 0.5).
std::vector<float> noise(size_t n, uint32_t seed) {
    std::vector<float> v(n);
    uint32_t s = seed;
    for (float& x : v) {
        s = s * 1664525u + 1013904223u;
        x = static_cast<float>(static_cast<int32_t>(s >> 8) - (1 << 23)) / static_cast<float>(1 << 24);
    }
    return v;
}

// The right input gets its own seed so that the two channels differ. The result holds the whole
// left output followed by the whole right one, twice `frames` samples, so that one comparison
// covers both.
std::vector<float> render(testhost::Instance& fx, size_t frames, uint32_t seed) {
    const std::vector<float> inL = noise(frames, seed);
    const std::vector<float> inR = noise(frames, seed + 7);
    std::vector<float> outL(frames), outR(frames);
    fx.render(inL.data(), inR.data(), outL.data(), outR.data(), frames, kBlock);
    outL.insert(outL.end(), outR.begin(), outR.end());
    return outL;
}

// The output is dropped; what counts is the state the noise leaves in the effect. Its seed differs
// from the probe's, so the probe does not simply repeat what was heard.
void history(testhost::Instance& fx) { render(fx, kHistoryFrames, 11); }
std::vector<float> probe(testhost::Instance& fx) { return render(fx, kProbeFrames, 23); }

// Compares bytes, not float values: equal NaN patterns match, and zeros of opposite sign do not.
bool sameAudio(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Distinct values away from the defaults; bypass off so that the effect is heard.
const Cells kBefore = {0.9f, 3.0f / 11.0f, 0.25f, 0.5f, 0.75f, 0.3f, 0.6f, 1.0f, 0.0f};

class ChunkTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(testhost::pluginUnderTest().ok()) << testhost::pluginUnderTest().error(); }

    // What a fresh instance holding these values plays for the probe: the
    // sound of an effect that was reset right before it.
    std::vector<float> freshProbe(const Cells& values) {
        testhost::Instance fresh(testhost::pluginUnderTest(), &freshHost);
        setCells(fresh, values);
        return probe(fresh);
    }
    // What an instance with kBefore and the same history plays when nothing
    // happens to it in between.
    std::vector<float> untouchedProbe() {
        testhost::Instance twin(testhost::pluginUnderTest(), &twinHost);
        setCells(twin, kBefore);
        history(twin);
        return probe(twin);
    }

    // Instances are handed a pointer to their host, so the hosts live in the fixture and outlast
    // the instances local to a test or helper. There are three because an instance under test is
    // still alive while a helper runs its own.
    testhost::HostScript host, freshHost, twinHost;
};

// The control for the other audio checks. If history left no trace in the probe, the reset and the
// untouched reference would be equal, and comparing with either would prove nothing.
TEST_F(ChunkTest, HistoryIsAudibleSoTheResetCanBeTold) {
    EXPECT_FALSE(sameAudio(untouchedProbe(), freshProbe(kBefore)));
}

TEST_F(ChunkTest, DefaultChunkByteForByte) {
    testhost::Instance fx(testhost::pluginUnderTest(), &host);
    // Plain values are toPlain of the stored cells: 0..100 for the percentages.
    auto pct = [](float n) { return std::fma(n, 100.0f, 0.0f); };
    // The expected 147 bytes are 12 of header, 9 records of 9 bytes plus 50 identifier characters
    // in all, and 4 for an extra length of zero.
    const std::vector<uint8_t> expected = Chunk(2, 9)
                                              .rec("output", 100.0f, 1.0f)
                                              .rec("voice", 0.0f, 0.0f)
                                              .rec("possession", pct(0.85f), 0.85f)
                                              .rec("mix", pct(0.95f), 0.95f)
                                              .rec("throat", pct(0.6f), 0.6f)
                                              .rec("horde", pct(0.46f), 0.46f)
                                              .rec("crypt", pct(0.33f), 0.33f)
                                              .rec("rasp", 1.0f, 1.0f)
                                              .rec("bypass", 0.0f, 0.0f)
                                              .u32(0);
    // The first 27 bytes spelled out by hand: magic, version 2, count 9, then the record "output"
    // with 100.0f and 1.0f. They check the layout without relying on Chunk, whose own mistake
    // could otherwise go unseen.
    const std::vector<uint8_t> head = {0x4F, 0x56, 0x52, 0x50, 2,   0,    0,    0,    9,    0,    0,    0,    6,   'o',
                                       'u',  't',  'p',  'u',  't', 0x00, 0x00, 0xC8, 0x42, 0x00, 0x00, 0x80, 0x3F};

    void* first = nullptr;
    const intptr_t size = fx.dispatch(vst::op::GetChunk, 0, 0, &first);
    // Fatal checks, because the copy below builds a range from this pointer and size.
    ASSERT_EQ(size, 147);
    ASSERT_NE(first, nullptr);
    // Copied before the next GetChunk, which is expected to hand out the same storage again.
    const std::vector<uint8_t> chunk(static_cast<uint8_t*>(first), static_cast<uint8_t*>(first) + size);
    EXPECT_EQ(chunk, expected);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), chunk.begin()));

    // A bank or a program gives the same bytes, from the same storage.
    void* second = nullptr;
    ASSERT_EQ(fx.dispatch(vst::op::GetChunk, 1, 0, &second), 147);
    EXPECT_EQ(second, first);
    EXPECT_EQ(std::memcmp(second, expected.data(), 147), 0);
}

TEST_F(ChunkTest, RoundTripRestoresEveryCellBitForBitAndResets) {
    // Values that do not survive a careless trip through the plain value, with both ends of the
    // range and a toggle at 0.3, which must come back as 0.3 and not as 0 or 1.
    const Cells saved = {0.123456791f, 7.0f / 11.0f, 0.333333343f, 0.0f, 1.0f, 0.87654322f, 0.5f, 0.3f, 0.0f};
    testhost::Instance fx(testhost::pluginUnderTest(), &host);
    setCells(fx, saved);
    history(fx);
    const std::vector<uint8_t> chunk = fx.getChunk();
    ASSERT_EQ(chunk.size(), 147u);

    // Moves the cells away from the saved ones, all but bypass, and plays more audio, so that
    // neither the values nor the reset can appear right without the load.
    setCells(fx, kBefore);
    history(fx);
    ASSERT_TRUE(fx.setChunk(chunk));
    expectSameCells(cells(fx), saved);
    EXPECT_TRUE(sameAudio(probe(fx), freshProbe(saved)));
    // Saving again gives the same bytes.
    EXPECT_EQ(fx.getChunk(), chunk);
}

struct LoadCase {
    const char* what;
    std::vector<uint8_t> bytes;
    intptr_t answer;
    std::vector<std::pair<int, float>> changes;  // cells that change; all others keep kBefore
    // -2 is the marker since -1 is itself a size under test. With an explicit size the bytes stay
    // a valid chunk, so a refusal can come only from the size or the null pointer.
    intptr_t size = -2;                          // -2: the size of bytes
    bool nullData = false;
};

// Lists loads with the expected answer and changed cells. A refused case has no changes even where
// valid records come before the damage, which demands that a load is applied whole or not at all.
std::vector<LoadCase> loadCases() {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The normalized value is expected to count only when it agrees with the plain one. Plain 80
    // with 0.3 gives 0.8, and 50.1 with 0.5 gives 0.501, but 12.3456 with 0.123456791 keeps the
    // latter exactly. For Voice, 0.5 of 11 steps is 5.5, which must agree with step 6: the cell
    // stays 0.5 instead of becoming 6/11.
    std::vector<LoadCase> cases = {
        {"header only, no records", Chunk(2, 0), 1, {}},
        {"11 bytes", Chunk(2, 0).cut(11), 0, {}},
        {"other magic", Chunk(2, 0, "OVRQ"), 0, {}},
        {"magic in the wrong order", Chunk(2, 0, "PRVO"), 0, {}},
        {"null data", Chunk(2, 0), 0, {}, 12, true},
        {"negative size", Chunk(2, 0), 0, {}, -1},
        {"most negative size", Chunk(2, 0), 0, {}, std::numeric_limits<intptr_t>::min()},
        {"size 0", Chunk(2, 0), 0, {}, 0},
        {"version 1 records",
         Chunk(1, 2).rec1("possession", 40.0f).rec1("voice", 3.0f).u32(0),
         1,
         {{2, 0.4f}, {1, 3.0f / 11.0f}}},
        {"version 0 reads as version 1", Chunk(0, 1).rec1("mix", 20.0f), 1, {{3, 0.2f}}},
        {"version 7 reads as version 2", Chunk(7, 1).rec("mix", 20.0f, 0.2f), 1, {{3, 0.2f}}},
        {"plain 80 beats normalized 0.3", Chunk(2, 1).rec("possession", 80.0f, 0.3f).u32(0), 1, {{2, 0.8f}}},
        {"plain 150 with normalized 2.0 clamps", Chunk(2, 1).rec("possession", 150.0f, 2.0f).u32(0), 1, {{2, 1.0f}}},
        {"plain -20 with normalized -0.5 clamps", Chunk(2, 1).rec("possession", -20.0f, -0.5f), 1, {{2, 0.0f}}},
        {"agreeing normalized taken bit for bit",
         Chunk(2, 1).rec("possession", 12.3456f, 0.123456791f),
         1,
         {{2, 0.123456791f}}},
        {"just outside the agreement", Chunk(2, 1).rec("possession", 50.1f, 0.5f), 1, {{2, 0.501f}}},
        {"a toggle keeps an agreeing in-between value", Chunk(2, 1).rec("rasp", 0.0f, 0.3f), 1, {{7, 0.3f}}},
        {"a choice by its normalized value", Chunk(2, 1).rec("voice", 6.0f, 0.5f), 1, {{1, 0.5f}}},
        {"unknown identifiers skipped",
         Chunk(2, 6)
             .rec("gain", 10.0f, 0.1f)
             .rec("Possession", 10.0f, 0.1f)
             .rec("possessio", 10.0f, 0.1f)
             .rec("possessionx", 10.0f, 0.1f)
             .rec("", 10.0f, 0.1f)
             .rec("mix", 20.0f, 0.2f)
             .u32(0),
         1,
         {{3, 0.2f}}},
        {"duplicates applied in order, the last wins",
         Chunk(2, 2).rec("possession", 10.0f, 0.1f).rec("possession", 70.0f, 0.7f),
         1,
         {{2, 0.7f}}},
        {"records in any order, more than the effect has",
         Chunk(2, 11)
             .rec("bypass", 1.0f, 1.0f)
             .rec("output", 50.0f, 0.5f)
             .rec("a", 0.0f, 0.0f)
             .rec("b", 0.0f, 0.0f)
             .rec("c", 0.0f, 0.0f)
             .rec("d", 0.0f, 0.0f)
             .rec("e", 0.0f, 0.0f)
             .rec("f", 0.0f, 0.0f)
             .rec("g", 0.0f, 0.0f)
             .rec("h", 0.0f, 0.0f)
             .rec("voice", 11.0f, 1.0f),
         1,
         {{8, 1.0f}, {0, 0.5f}, {1, 1.0f}}},
        {"NaN plain and NaN normalized skipped",
         Chunk(2, 2).rec("possession", nan, nan).rec("mix", 20.0f, 0.2f),
         1,
         {{3, 0.2f}}},
        {"NaN plain skipped whatever the normalized", Chunk(2, 1).rec("possession", nan, 0.5f), 1, {}},
        {"NaN plain skipped for a toggle", Chunk(2, 1).rec("rasp", nan, nan), 1, {}},
        {"NaN plain skipped for a choice", Chunk(2, 1).rec("voice", nan, 0.5f), 1, {}},
        {"NaN plain skipped in version 1", Chunk(1, 1).rec1("throat", nan), 1, {}},
        {"NaN normalized falls back to the plain value", Chunk(2, 1).rec("possession", 40.0f, nan), 1, {{2, 0.4f}}},
        {"infinite plain values clamp",
         Chunk(2, 2).rec("possession", inf, inf).rec("mix", -inf, -inf),
         1,
         {{2, 1.0f}, {3, 0.0f}}},
        {"extra length larger than the rest is ignored",
         Chunk(2, 1).rec("mix", 20.0f, 0.2f).u32(5).u32(0),
         1,
         {{3, 0.2f}}},
        {"extra length of 2^32 - 1 is ignored", Chunk(2, 1).rec("mix", 20.0f, 0.2f).u32(0xFFFFFFFFu), 1, {{3, 0.2f}}},
        {"extra block that fits", Chunk(2, 1).rec("mix", 20.0f, 0.2f).u32(3).byte(1).byte(2).byte(3), 1, {{3, 0.2f}}},
        {"no extra length after the records", Chunk(2, 1).rec("mix", 20.0f, 0.2f), 1, {{3, 0.2f}}},
        {"three bytes where the extra length would be",
         Chunk(2, 1).rec("mix", 20.0f, 0.2f).byte(0).byte(0).byte(0),
         1,
         {{3, 0.2f}}},
        {"fewer records than the count", Chunk(2, 2).rec("mix", 20.0f, 0.2f), 0, {}},
        {"a length byte of 255 with few bytes after it", Chunk(2, 1).byte(255).u32(0).u32(0), 0, {}},
        {"a version 2 record without its normalized value", Chunk(2, 1).rec1("mix", 20.0f), 0, {}},
    };

    // The first three records are valid; the fourth is cut at every field.
    const std::vector<uint8_t> three =
        Chunk(2, 4).rec("possession", 10.0f, 0.1f).rec("mix", 20.0f, 0.2f).rec("throat", 30.0f, 0.3f);
    const std::vector<uint8_t> four = Chunk(2, 4)
                                          .rec("possession", 10.0f, 0.1f)
                                          .rec("mix", 20.0f, 0.2f)
                                          .rec("throat", 30.0f, 0.3f)
                                          .rec("horde", 40.0f, 0.4f)
                                          .u32(0);
    // The fourth record has 14 bytes: length, 5 of "horde", 4 plain, 4 normalized. The cuts fall
    // before it, after the length, inside the name, inside the plain value, inside the normalized
    // value, and one byte short of its end.
    for (size_t into : {0, 1, 4, 8, 12, 13}) {
        std::vector<uint8_t> cut(four.begin(), four.begin() + static_cast<std::ptrdiff_t>(three.size() + into));
        cases.push_back({"cut in the fourth record", cut, 0, {}});
    }
    cases.push_back({"all four records", four, 1, {{2, 0.1f}, {3, 0.2f}, {4, 0.3f}, {5, 0.4f}}});
    return cases;
}

TEST_F(ChunkTest, LoadCases) {
    for (const LoadCase& c : loadCases()) {
        SCOPED_TRACE(testing::Message() << c.what << " (" << c.bytes.size() << " bytes)");
        testhost::Instance fx(testhost::pluginUnderTest(), &host);
        // Values first, then history, the same sequence as in untouchedProbe; otherwise a refused
        // load could not match it bit for bit.
        setCells(fx, kBefore);
        history(fx);

        const intptr_t size = c.size == -2 ? static_cast<intptr_t>(c.bytes.size()) : c.size;
        void* data = c.nullData ? nullptr : const_cast<uint8_t*>(c.bytes.data());
        EXPECT_EQ(fx.dispatch(vst::op::SetChunk, 0, size, data), c.answer);

        Cells expected = kBefore;
        for (const auto& [index, value] : c.changes) expected[static_cast<size_t>(index)] = value;
        // The reset reference is built from the cells actually read back, so a wrong value is
        // reported by the cell check and does not also look like a missing reset.
        const Cells after = cells(fx);
        expectSameCells(after, expected);

        // Accepted: reset before the next block. Refused: as if nothing happened.
        const std::vector<float> reference = c.answer == 1 ? freshProbe(after) : untouchedProbe();
        EXPECT_TRUE(sameAudio(probe(fx), reference)) << (c.answer == 1 ? "no reset after the load" : "touched");
    }
}

// The buffer always holds all 147 bytes and only the stated size shrinks, so the answer shows
// whether that size is respected. 143 ends exactly after the last record; 140 lacks three bytes of
// the normalized value of "bypass".
TEST_F(ChunkTest, SizeShortOfTheWholeChunk) {
    testhost::Instance source(testhost::pluginUnderTest(), &host);
    setCells(source, kBefore);
    const std::vector<uint8_t> chunk = source.getChunk();
    ASSERT_EQ(chunk.size(), 147u);
    // 146 bytes cut only the extra length: the chunk loads. 140 bytes cut the
    // last record: nothing loads.
    for (const auto& [size, answer] : std::vector<std::pair<intptr_t, intptr_t>>{{146, 1}, {143, 1}, {140, 0}}) {
        testhost::Instance fx(testhost::pluginUnderTest(), &freshHost);
        // Read before the load, as the state a refused load must leave behind.
        const Cells defaults = cells(fx);
        EXPECT_EQ(fx.dispatch(vst::op::SetChunk, 0, size, const_cast<uint8_t*>(chunk.data())), answer) << size;
        expectSameCells(cells(fx), answer == 1 ? kBefore : defaults);
    }
}

// This effect declares no programs: the host sees one called "Default".
TEST_F(ChunkTest, ProgramAnswersWithoutPrograms) {
    testhost::Instance fx(testhost::pluginUnderTest(), &host);
    setCells(fx, kBefore);
    history(fx);
    // Numbers outside the single program, negative ones included, must be answered like 0 and
    // leave the current program at 0.
    for (intptr_t program : {0, 1, 5, -1}) {
        EXPECT_EQ(fx.dispatch(vst::op::SetProgram, 0, program), 0);
        EXPECT_EQ(fx.dispatch(vst::op::GetProgram), 0);
    }
    expectSameCells(cells(fx), kBefore);
    EXPECT_TRUE(sameAudio(probe(fx), untouchedProbe())) << "a program switch without programs reset the effect";

    struct NameCase {
        int32_t opcode, index;
        intptr_t answer;
        const char* text;  // null: nothing written
    };
    // GetProgramName ignores the index and answers 0 although it writes the name; the indexed form
    // answers 1 for program 0 and otherwise 0 with the buffer untouched.
    const NameCase names[] = {
        {vst::op::GetProgramName, 0, 0, "Default"},        {vst::op::GetProgramName, 3, 0, "Default"},
        {vst::op::GetProgramNameIndexed, 0, 1, "Default"}, {vst::op::GetProgramNameIndexed, 1, 0, nullptr},
        {vst::op::GetProgramNameIndexed, -1, 0, nullptr},  {vst::op::GetProgramNameIndexed, 1000, 0, nullptr},
    };
    for (const NameCase& n : names) {
        char buf[64];
        // A known fill makes writes visible: "Default" takes bytes 0 to 6 and its NUL byte 7, so
        // byte 8 must still be 0x5A.
        std::memset(buf, 0x5A, sizeof buf);
        EXPECT_EQ(fx.dispatch(n.opcode, n.index, 0, buf), n.answer) << n.opcode << "/" << n.index;
        if (n.text == nullptr) {
            EXPECT_EQ(buf[0], 0x5A) << n.opcode << "/" << n.index << " wrote";
        } else {
            EXPECT_STREQ(buf, n.text);
            EXPECT_EQ(buf[std::strlen(n.text) + 1], 0x5A) << "wrote past the NUL";
        }
    }
    // A valid number with no buffer still answers 1.
    EXPECT_EQ(fx.dispatch(vst::op::GetProgramNameIndexed, 0, 0, nullptr), 1);
    // The category in the value is not read.
    EXPECT_EQ(fx.dispatch(vst::op::GetProgramNameIndexed, 0, 77, nullptr), 1);
}

}  // namespace
