// The MIDI byte-stream parser and the map from messages to `set` words,
// without PipeWire: tables of byte streams as a cable or a bridge delivers
// them, with what MIDI's rules say a receiver takes from each.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "effect/gravemaw.h"
#include "tools/mic/midi_map.h"
#include "tools/mic/midi_parser.h"

namespace {

using mic::MidiMessage;

// "PC ch n" and "CC ch n v", in order.
std::vector<std::string> parse(const std::vector<uint8_t>& bytes) {
    mic::MidiParser p;
    std::vector<std::string> out;
    MidiMessage m;
    for (const uint8_t b : bytes) {
        if (!p.feed(b, m)) continue;
        char buf[32];
        if (m.kind == MidiMessage::Kind::ProgramChange)
            std::snprintf(buf, sizeof buf, "PC %d %d", m.channel, m.number);
        else
            std::snprintf(buf, sizeof buf, "CC %d %d %d", m.channel, m.number, m.value);
        out.emplace_back(buf);
    }
    return out;
}

TEST(MidiParser, StreamsAsMidiSaysAReceiverReadsThem) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::vector<std::string> taken;
    };
    const Case cases[] = {
        {"program and control change", {0xC0, 5, 0xB3, 7, 100}, {"PC 0 5", "CC 3 7 100"}},
        {"running status", {0xB0, 1, 10, 1, 20, 7, 30}, {"CC 0 1 10", "CC 0 1 20", "CC 0 7 30"}},
        {"running status of a program change", {0xC1, 3, 4, 5}, {"PC 1 3", "PC 1 4", "PC 1 5"}},
        {"clock and other real-time bytes inside a message",
         {0xB0, 0xF8, 1, 0xFE, 64, 0xFA, 0xFC, 0xFF, 2, 0xF8, 3},
         {"CC 0 1 64", "CC 0 2 3"}},
        {"system exclusive is skipped and ends running status",
         {0xB0, 1, 1, 0xF0, 0x7E, 0x00, 0xB0, 0xF7, 1, 2, 0xB0, 2, 2},
         // the 0xB0 inside the exclusive ends it and starts a message
         {"CC 0 1 1", "CC 0 2 2"}},
        {"exclusive with data that look like a message", {0xF0, 1, 2, 3, 0xF7, 4, 5, 0xC0, 6}, {"PC 0 6"}},
        {"a status in the middle drops the part read", {0xB0, 1, 0xC0, 9, 0xB0, 7}, {"PC 0 9"}},
        {"data bytes with no status", {1, 2, 3, 0x40, 0xC2, 1}, {"PC 2 1"}},
        {"system common messages and their data", {0xB0, 1, 1, 0xF2, 1, 2, 3, 0xF1, 4, 0xF3, 5, 0xF6, 6, 7},
         {"CC 0 1 1"}},
        {"undefined status bytes and a stray end of exclusive", {0xF4, 1, 2, 0xF5, 3, 0xF7, 4, 0xB0, 9, 9},
         {"CC 0 9 9"}},
        {"other channel messages are read and dropped", {0x90, 60, 100, 60, 0, 0xE0, 0, 64, 0xD0, 9, 0xB0, 7, 1},
         {"CC 0 7 1"}},
        {"a message cut short at the end", {0xB0, 7}, {}},
        {"reset (0xFF) changes nothing of a message", {0xB5, 0xFF, 10, 0xFF, 20}, {"CC 5 10 20"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse(c.bytes), c.taken);
    }
}

// Any byte sequence: no crash, every message taken a valid one.
TEST(MidiParser, AnyBytesAreSafe) {
    mic::MidiParser p;
    MidiMessage m;
    uint32_t state = 12345;
    for (int i = 0; i < 200000; ++i) {
        state = state * 1664525u + 1013904223u;
        if (p.feed(static_cast<uint8_t>(state >> 24), m)) {
            ASSERT_LT(m.channel, 16);
            ASSERT_LT(m.number, 128);
            ASSERT_LT(m.value, 128);
        }
    }
}

class MidiMapTest : public ::testing::Test {
protected:
    std::unique_ptr<gravemaw::Gravemaw> fx = std::make_unique<gravemaw::Gravemaw>();
    settings::Catalogue cat{fx->params(), fx->descriptor().name};

    mic::MidiMap defaults() {
        mic::MidiMap map;
        std::string error;
        EXPECT_TRUE(mic::parseMidiMap(cat, mic::kDefaultMidiMap, "default", map, error)) << error;
        return map;
    }
    static MidiMessage cc(uint8_t ch, uint8_t n, uint8_t v) { return {MidiMessage::Kind::ControlChange, ch, n, v}; }
    static MidiMessage pc(uint8_t ch, uint8_t n) { return {MidiMessage::Kind::ProgramChange, ch, n, 0}; }
};

TEST_F(MidiMapTest, DefaultMapMakesTheWordsSetTakes) {
    mic::MidiWords words(defaults(), -1);
    struct Case {
        MidiMessage m;
        const char* word;  // null: none
    };
    const Case cases[] = {
        {pc(0, 0), "voice=0"},         {pc(3, 11), "voice=11"},     {pc(0, 12), nullptr},
        {pc(0, 127), nullptr},         {cc(0, 1, 0), "possession=0"}, {cc(0, 1, 127), "possession=100"},
        {cc(0, 1, 64), "possession=50.3937"}, {cc(0, 7, 127), "output=100"}, {cc(0, 11, 1), "mix=0.787402"},
        {cc(0, 71, 127), "throat=100"}, {cc(0, 93, 0), "horde=0"},    {cc(0, 91, 127), "crypt=100"},
        {cc(0, 80, 63), "rasp=0"},     {cc(0, 80, 64), "rasp=1"},    {cc(0, 81, 127), "bypass=1"},
        // A momentary pedal: a press toggles once, holding and releasing make nothing.
        {cc(0, 64, 127), "bypass=toggle"}, {cc(0, 64, 127), nullptr}, {cc(0, 64, 0), nullptr},
        {cc(0, 64, 100), "bypass=toggle"}, {cc(1, 64, 127), "bypass=toggle"},  // its own state per channel
        {cc(0, 67, 127), "rasp=toggle"}, {cc(0, 66, 127), "voice=next"},
        {cc(0, 2, 127), nullptr},      {cc(0, 121, 0), nullptr},     // unmapped; a channel mode message
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.m.number) + "=" + std::to_string(c.m.value));
        std::string w;
        const bool made = words.word(c.m, w);
        EXPECT_EQ(made, c.word != nullptr);
        if (made && c.word != nullptr) {
            EXPECT_EQ(w, c.word);
        }
    }
}

TEST_F(MidiMapTest, ChannelFilter) {
    int ch = 0;
    std::string error;
    ASSERT_TRUE(mic::parseMidiChannel("3", ch, error));
    mic::MidiWords words(defaults(), ch);
    std::string w;
    EXPECT_TRUE(words.word(pc(2, 4), w));
    EXPECT_EQ(w, "voice=4");
    EXPECT_FALSE(words.word(pc(0, 4), w));
    EXPECT_FALSE(words.word(cc(15, 1, 4), w));
    for (const char* bad : {"0", "17", "-1", "", "1.5", "3x", "omnis", "99999999999999999999"}) {
        error.clear();
        EXPECT_FALSE(mic::parseMidiChannel(bad, ch, error)) << bad;
        EXPECT_EQ(error.find('\n'), std::string::npos);
        EXPECT_NE(error.find("1 to 16 or omni"), std::string::npos) << error;
    }
    EXPECT_TRUE(mic::parseMidiChannel("OMNI", ch, error));
    EXPECT_EQ(ch, -1);
    EXPECT_TRUE(mic::parseMidiChannel("16", ch, error));
    EXPECT_EQ(ch, 15);
}

TEST_F(MidiMapTest, MapFilesAndTheirBadLines) {
    mic::MidiMap map;
    std::string error;
    ASSERT_TRUE(mic::parseMidiMap(cat, "# pedals\n\n20 Possession   # by name\n21 voice\n22 monitor press\n23 gate\n",
                                  "m", map, error))
        << error;
    mic::MidiWords words(map, -1);
    std::string w;
    EXPECT_TRUE(words.word(cc(0, 20, 127), w));
    EXPECT_EQ(w, "possession=100");
    EXPECT_TRUE(words.word(cc(0, 21, 127), w));
    EXPECT_EQ(w, "voice=11");
    EXPECT_TRUE(words.word(cc(0, 21, 10), w));
    EXPECT_EQ(w, "voice=0");
    EXPECT_TRUE(words.word(cc(0, 22, 127), w));
    EXPECT_EQ(w, "monitor=toggle");
    EXPECT_TRUE(words.word(cc(0, 23, 0), w));
    EXPECT_EQ(w, "gate=off");
    EXPECT_FALSE(words.word(cc(0, 7, 127), w)) << "a file replaces the default map";

    struct Bad {
        const char* text;
        const char* line;  // the place the message names
    };
    const Bad bad[] = {
        {"1 possession\n1 mix\n", "m:2: controller 1 is mapped twice"},
        {"120 mix\n", "m:1: controller '120' is not one of 0 to 119"},
        {"-1 mix\n", "m:1:"},
        {"x mix\n", "m:1:"},
        {"\n\n5 loudness\n", "m:3: no control 'loudness'"},
        {"5\n", "m:1: needs CONTROLLER NAME [press]"},
        {"5 mix press\n", "m:1: Mix is a level"},
        {"5 rasp hold\n", "m:1: takes CONTROLLER NAME [press]"},
        {"5 rasp press now\n", "m:1:"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.text);
        error.clear();
        EXPECT_FALSE(mic::parseMidiMap(cat, b.text, "m", map, error));
        EXPECT_EQ(error.rfind(b.line, 0), 0u) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
    // A file that is no regular file, or missing: refused without blocking.
    EXPECT_FALSE(mic::loadMidiMap(cat, "/dev/null", map, error));
    EXPECT_NE(error.find("not a readable regular file"), std::string::npos) << error;
    EXPECT_FALSE(mic::loadMidiMap(cat, "/nonexistent/map", map, error));
    EXPECT_NE(error.find("cannot read the MIDI map"), std::string::npos) << error;
}

}  // namespace
