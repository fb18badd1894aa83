// Programs, state chunks and text entry in-process through ovra::Instance, on
// the tests' own small effect and on the effect itself.
#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "effect/gravemaw.h"
#include "framework/instance.h"
#include "tests/support/decimal_comma_locale.h"
#include "tests/support/float_bits.h"
#include "tests/support/test_effect.h"

// Every allocation of the process is counted, so a test can tell that a
// request allocates nothing.
namespace {
std::atomic<long> gAllocations{0};
std::atomic<bool> gFailRealloc{false};
}  // namespace

__attribute__((visibility("default"), noinline)) void* operator new(std::size_t n) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    void* p = std::malloc(n != 0 ? n : 1);
    if (p == nullptr) std::abort();
    return p;
}
__attribute__((visibility("default"), noinline)) void* operator new[](std::size_t n) { return operator new(n); }
__attribute__((visibility("default"), noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((visibility("default"), noinline)) void operator delete[](void* p) noexcept { std::free(p); }
__attribute__((visibility("default"), noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
__attribute__((visibility("default"), noinline)) void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

// The chunk buffer grows with realloc; the link routes it here so that a test
// can make it fail.
extern "C" void* __real_realloc(void* p, size_t n);
extern "C" void* __wrap_realloc(void* p, size_t n) {
    if (gFailRealloc.load(std::memory_order_relaxed)) return nullptr;
    return __real_realloc(p, n);
}

namespace {

using namespace test;

// The test effect in an instance.
struct Hosted {
    ovra::Instance instance{new TestEffect};
    TestEffect* fx = static_cast<TestEffect*>(&instance.effect());

    void block(int32_t frames = 128) {
        std::vector<float> l(static_cast<size_t>(frames)), r(static_cast<size_t>(frames));
        float* outs[2] = {l.data(), r.data()};
        instance.process(nullptr, outs, frames);
    }
    float cell(int32_t i) const { return instance.value(i); }
};

// Switching: a valid number sets the values the program holds (no more, no
// fewer), makes it current and asks for a reset; any other number does nothing.
TEST(Programs, SwitchingRules) {
    struct Row {
        int32_t value;
        int32_t current;
        std::vector<std::pair<int32_t, float>> cells;  // the cells that change, with their new values
    };
    std::vector<Row> rows = {
        {1, 1, {{kAlpha, 0.5f}, {kBeta, 0.7f}, {kGamma, 1.0f}}},
        {0, 0, {{kAlpha, 1.0f}, {kBeta, 0.2f}, {kGamma, 1.0f}, {kDelta, 0.5f}, {kLong, 0.25f}, {kEdge, 0.5f}}},
        {2, 0, {}},
        {-1, 0, {}},
        {1000, 0, {}},
        {std::numeric_limits<int32_t>::min(), 0, {}},
    };

    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "program " << r.value);
        Hosted h;
        h.block();
        const int resetsBefore = h.fx->resets;
        std::vector<float> expected;
        for (int32_t i = 0; i < kCount; ++i) expected.push_back(h.cell(i));
        for (const auto& [i, v] : r.cells) expected[static_cast<size_t>(i)] = v;

        h.instance.setProgram(r.value);
        EXPECT_EQ(h.instance.currentProgram(), r.current);
        for (int32_t i = 0; i < kCount; ++i) EXPECT_EQ(bits(h.cell(i)), bits(expected[static_cast<size_t>(i)])) << i;
        // Each stored value is reported with its plain form, in order.
        ASSERT_EQ(h.fx->changes.size(), r.cells.size());
        for (size_t k = 0; k < r.cells.size(); ++k) {
            EXPECT_EQ(h.fx->changes[k].first, r.cells[k].first);
            EXPECT_EQ(h.fx->changes[k].second, h.instance.plainValue(r.cells[k].first));
        }
        h.block();
        h.block();
        EXPECT_EQ(h.fx->resets - resetsBefore, r.cells.empty() ? 0 : 1) << "resets in the next two blocks";
    }
}

TEST(Programs, Names) {
    Hosted h;
    EXPECT_EQ(h.instance.numPrograms(), 2);
    EXPECT_STREQ(h.instance.programName(0), "First");
    EXPECT_EQ(h.instance.programName(1), kSecondProgram);
    EXPECT_EQ(h.instance.programName(2), nullptr);
    EXPECT_EQ(h.instance.programName(-1), nullptr);
    EXPECT_STREQ(h.instance.currentProgramName(), "First");
    h.instance.setProgram(1);
    EXPECT_EQ(h.instance.currentProgramName(), kSecondProgram);

    // An effect without programs has one, "Default".
    ovra::Instance none(new gravemaw::Gravemaw);
    EXPECT_EQ(none.numPrograms(), 1);
    EXPECT_STREQ(none.programName(0), "Default");
    EXPECT_EQ(none.programName(1), nullptr);
    EXPECT_STREQ(none.currentProgramName(), "Default");
}

// Finds the record of an identifier in a saved chunk: the offset of its length byte.
size_t recordOf(const std::vector<uint8_t>& chunk, size_t index) {
    size_t pos = 12;
    for (size_t i = 0; i < index; ++i) pos += 1 + chunk[pos] + 8;
    return pos;
}

std::vector<uint8_t> save(ovra::Instance& instance) {
    if (!instance.saveState()) return {};
    return std::vector<uint8_t>(instance.stateData(), instance.stateData() + instance.stateSize());
}
std::vector<uint8_t> save(Hosted& h) { return save(h.instance); }
bool load(Hosted& h, const std::vector<uint8_t>& chunk) {
    return h.instance.loadState(chunk.data(), static_cast<intptr_t>(chunk.size()));
}

TEST(Chunk, IdentifiersAreCutAt255Bytes) {
    Hosted h;
    const std::vector<uint8_t> chunk = save(h);
    const size_t longRecord = recordOf(chunk, kLong);
    EXPECT_EQ(chunk[longRecord], 255);
    EXPECT_EQ(std::string(chunk.begin() + longRecord + 1, chunk.begin() + longRecord + 256), kLongId.substr(0, 255));
    const size_t edgeRecord = recordOf(chunk, kEdge);
    EXPECT_EQ(chunk[edgeRecord], 255);
    EXPECT_EQ(std::string(chunk.begin() + edgeRecord + 1, chunk.begin() + edgeRecord + 256), kEdgeId);
    EXPECT_EQ(chunk.size(), recordOf(chunk, kCount) + 4);

    // Back in: the 255-byte identifier finds its parameter; the cut one names
    // no parameter any more and is skipped.
    h.instance.setNormalized(kLong, 0.9f);
    h.instance.setNormalized(kEdge, 0.9f);
    EXPECT_TRUE(load(h, chunk));
    EXPECT_EQ(h.cell(kEdge), 0.5f);
    EXPECT_EQ(h.cell(kLong), 0.9f);
}

// A load allocates nothing; it reports to the effect only what it applies,
// and hands over an extra block only when the block lies inside the chunk.
TEST(Chunk, LoadReportsWhatItAppliesAndAllocatesNothing) {
    struct Row {
        const char* what;
        std::vector<uint8_t> tail;  // after the records
        bool answer;
        std::vector<uint8_t> extra;
        size_t cutRecords = 0;  // bytes cut off the records (with no tail)
    };
    const std::vector<Row> rows = {
        {"extra block", {3, 0, 0, 0, 'x', 'y', 'z'}, 1, {'x', 'y', 'z'}},
        {"extra block with bytes after it", {2, 0, 0, 0, 'x', 'y', 'z'}, 1, {'x', 'y'}},
        {"extra length 0", {0, 0, 0, 0, 'x'}, 1, {}},
        {"extra block past the end", {4, 0, 0, 0, 'x', 'y', 'z'}, 1, {}},
        {"no extra length", {}, 1, {}},
        {"last record cut", {}, 0, {}, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Hosted source;
        source.instance.setNormalized(kAlpha, 0.75f);
        source.instance.setNormalized(kGamma, 1.0f);
        std::vector<uint8_t> chunk = save(source);
        chunk.resize(chunk.size() - 4 - r.cutRecords);  // without the extra length
        chunk.insert(chunk.end(), r.tail.begin(), r.tail.end());

        Hosted h;
        h.block();
        h.fx->changes.clear();
        const long allocations = gAllocations.load();
        EXPECT_EQ(load(h, chunk), r.answer);
        EXPECT_EQ(gAllocations.load(), allocations) << "the load allocated";
        EXPECT_EQ(h.fx->extraLoaded, r.extra);
        EXPECT_EQ(h.instance.resetPending(), r.answer);
        if (r.answer) {
            // Every record but the one whose identifier was cut when saving.
            const std::vector<int32_t> applied = {kAlpha, kBeta, kGamma, kDelta, kEdge};
            ASSERT_EQ(h.fx->changes.size(), applied.size());
            for (size_t k = 0; k < applied.size(); ++k) {
                EXPECT_EQ(h.fx->changes[k].first, applied[k]);
                EXPECT_EQ(h.fx->changes[k].second, h.instance.plainValue(applied[k]));
            }
            EXPECT_EQ(h.cell(kAlpha), 0.75f);
            EXPECT_EQ(h.cell(kGamma), 1.0f);
        } else {
            EXPECT_TRUE(h.fx->changes.empty()) << "a refused chunk reported values";
            EXPECT_EQ(h.cell(kAlpha), 0.1f);
        }
    }
}

TEST(Chunk, SavedExtraStateFollowsTheRecords) {
    Hosted h;
    h.fx->extraToSave = {1, 2, 3, 4, 5};
    const std::vector<uint8_t> chunk = save(h);
    const size_t end = recordOf(chunk, kCount);
    ASSERT_EQ(chunk.size(), end + 4 + 5);
    EXPECT_EQ(std::vector<uint8_t>(chunk.begin() + end, chunk.end()),
              (std::vector<uint8_t>{5, 0, 0, 0, 1, 2, 3, 4, 5}));
}

// The chunk buffer keeps its storage: saving again allocates nothing, and
// when it cannot grow the save fails.
TEST(Chunk, SaveThatCannotGrowFails) {
    Hosted h;
    gFailRealloc = true;
    EXPECT_FALSE(h.instance.saveState());
    gFailRealloc = false;

    const std::vector<uint8_t> first = save(h);
    ASSERT_FALSE(first.empty());
    const long allocations = gAllocations.load();
    ASSERT_TRUE(h.instance.saveState());
    EXPECT_EQ(gAllocations.load(), allocations);
    ASSERT_EQ(h.instance.stateSize(), first.size());
    EXPECT_EQ(std::memcmp(h.instance.stateData(), first.data(), first.size()), 0);

    // The effect's own extra state cannot grow either: the chunk would lack
    // it, so the save fails.
    h.fx->extraToSave.assign(4096, 7);
    gFailRealloc = true;
    EXPECT_FALSE(h.instance.saveState());
    gFailRealloc = false;
    EXPECT_EQ(save(h).size(), first.size() + 4096);
}

// The effect's own display texts all fit a string's inline storage, so the
// display request, like a load and a repeated save, cannot fail for memory.
TEST(Chunk, TheEffectsTextsLoadsAndSavesAllocateNothing) {
    ovra::Instance fx(new gravemaw::Gravemaw);
    const std::vector<uint8_t> chunk = save(fx);
    ASSERT_EQ(chunk.size(), 147u);

    const long allocations = gAllocations.load();
    size_t shown = 0;
    for (int32_t i = 0; i < fx.numParams(); ++i) {
        for (int step = 0; step <= 44; ++step) {
            fx.setNormalized(i, static_cast<float>(step) / 44.0f);
            shown += fx.displayText(i).size();
        }
    }
    EXPECT_GT(shown, 0u);
    EXPECT_TRUE(fx.loadState(chunk.data(), static_cast<intptr_t>(chunk.size())));
    EXPECT_TRUE(fx.saveState());
    EXPECT_EQ(fx.stateSize(), 147u);
    EXPECT_EQ(gAllocations.load(), allocations);
}

// Text entry takes plain units, as the display shows them: the one rule
// behind the VST 2.x text entry and the command lines' settings.
TEST(TextEntry, TheEffectsParameters) {
    constexpr float kStart = 0.25f;
    struct Row {
        int32_t index;
        const char* text;
        bool taken;
        float cell;  // kStart when nothing changes
    };
    const Row rows[] = {
        {0, "50", 1, 0.5f},          {0, "50%", 1, 0.5f},         {0, " \t50", 1, 0.5f},
        {0, "+50", 1, 0.5f},         {0, "50.5", 1, 0.505f},      {0, "50,5", 1, 0.5f},
        {0, ".5", 1, 0.005f},        {0, "1e1", 1, 0.1f},         {0, "5e", 1, 0.05f},
        {0, "0x20", 1, 0.32f},       {0, "-5", 1, 0.0f},          {0, "1e9", 1, 1.0f},
        {0, "inf", 1, 1.0f},         {0, "-infinity", 1, 0.0f},   {0, "1e999", 1, 1.0f},
        {0, "abc", 0, kStart},       {0, "", 0, kStart},          {0, " ", 0, kStart},
        {0, "%50", 0, kStart},       {0, "nan", 0, kStart},       {0, "NaN", 0, kStart},
        {0, "-nan", 0, kStart},      {0, "nan(0x1)", 0, kStart},  {1, "Ferryman", 1, 2.0f / 11.0f},
        {1, "ferryman", 0, kStart},  {1, "Ferryman ", 0, kStart}, {1, " Ferryman", 0, kStart},
        {1, "Ferry", 0, kStart},     {1, "", 0, kStart},          {1, "2", 0, kStart},
        {1, "Frostmourne", 1, 1.0f}, {1, "The Abyss", 1, 0.0f},   {7, "On", 0, kStart},
        {7, "1", 1, 1.0f},           {7, "0", 1, 0.0f},           {7, "0.7", 1, 1.0f},
        {8, "1", 1, 1.0f},           {2, "85", 1, 0.85f},
    };
    ovra::Instance fx(new gravemaw::Gravemaw);
    for (const Row& r : rows) {
        fx.setNormalized(r.index, kStart);
        EXPECT_EQ(fx.setText(r.index, r.text), r.taken) << r.index << " \"" << r.text << '"';
        EXPECT_EQ(bits(fx.value(r.index)), bits(r.cell))
            << r.index << " \"" << r.text << "\": " << fx.value(r.index) << " vs " << r.cell;
    }
    fx.setText(0, "50");
    EXPECT_EQ(fx.displayText(0), "50");
}

// Hosts commonly switch the whole process to the user's locale; a decimal
// comma must change neither what text entry reads nor what is shown.
class DecimalCommaLocale : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = enterDecimalCommaLocale();
        if (!why.empty()) GTEST_SKIP() << why;
    }
    void TearDown() override { leaveDecimalCommaLocale(); }
};

TEST_F(DecimalCommaLocale, TextEntryAndDisplayUseTheDecimalPoint) {
    Hosted h;
    struct Row {
        const char* text;
        const char* shown;
    };
    const Row rows[] = {{"50.5", "50.50"}, {" 12.25 %", "12.25"}, {"1e1", "10.00"}, {"99,9", "99.00"}};
    for (const Row& r : rows) {
        EXPECT_TRUE(h.instance.setText(kAlpha, r.text)) << r.text;
        EXPECT_EQ(h.instance.displayText(kAlpha), r.shown) << r.text;
    }
    ovra::Instance fx(new gravemaw::Gravemaw);
    for (int32_t i = 0; i < fx.numParams(); ++i) {
        fx.setNormalized(i, 0.505f);
        const std::string shown = fx.displayText(i);
        EXPECT_EQ(shown.find(','), std::string::npos) << i << ": " << shown;
    }
    EXPECT_EQ(fx.displayText(0), "50");
}

}  // namespace
