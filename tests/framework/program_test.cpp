// Programs, state chunks and the dispatcher in-process, on a small effect of
// the test's own: two programs, over-long names and identifiers, and hooks
// that show what reaches the effect (preparation, resets, parameter reports,
// extra state, the events of each block).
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

#include "engine/gravemaw.h"
#include "framework/plugin.h"
#include "vst2/dispatcher.h"
#include "framework/state_chunk.h"
#include "tests/support/decimal_comma_locale.h"
#include "tests/support/float_bits.h"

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

std::string longText(const char* stem, size_t n) {
    std::string s(stem);
    while (s.size() < n) s += static_cast<char>('a' + s.size() % 26);
    return s;
}

const std::string kName = longText("Effect-", 70);
const std::string kVendor = longText("Vendor-", 70);
const std::string kLongId = longText("long-", 300);
const std::string kEdgeId = longText("edge-", 255);
const std::string kLongParamName = longText("Name-", 70);
const std::string kLongUnit = longText("Unit-", 40);
const std::string kLongEntry = longText("Entry-", 40);
const std::string kLongDisplay = longText("Shown-", 40);
const std::string kSecondProgram = longText("Second-", 30);

enum : int32_t { kAlpha, kBeta, kGamma, kDelta, kLong, kEdge, kCount };

ovra::ParamInfo param(ovra::ParamKind kind, const std::string& id, const std::string& name, float lo, float hi,
                      float def) {
    ovra::ParamInfo p;
    p.kind = kind;
    p.id = id;
    p.name = name;
    p.minValue = lo;
    p.maxValue = hi;
    p.defaultValue = def;
    return p;
}

bool gDestroyed = false;

class TestEffect final : public ovra::Plugin {
public:
    TestEffect() {
        name = kName.c_str();
        vendor = kVendor.c_str();
        uniqueId = 0x54657374;
        version = 7;
        ovra::ParamInfo alpha = param(ovra::ParamKind::Continuous, "alpha", "Alpha", 0.0f, 100.0f, 10.0f);
        alpha.unit = "%";
        addParameter(alpha);
        addParameter(param(ovra::ParamKind::Integer, "beta", "Beta", 0.0f, 10.0f, 5.0f));
        addParameter(param(ovra::ParamKind::Toggle, "gamma", "Gamma", 0.0f, 1.0f, 0.0f));
        std::vector<std::string> entries = {"One", "Two", kLongEntry};
        addParameter(ovra::makeChoiceParameter("delta", "Delta", entries, 0));
        ovra::ParamInfo longOne = param(ovra::ParamKind::Continuous, kLongId, kLongParamName, 0.0f, 1.0f, 0.5f);
        longOne.unit = kLongUnit;
        addParameter(longOne);
        ovra::ParamInfo edge = param(ovra::ParamKind::Integer, kEdgeId, "Edge", -3e9f, 3e9f, 0.0f);
        edge.automatable = false;
        addParameter(edge);
        // The first program holds more values than there are parameters.
        programs.push_back({"First", {150.0f, 2.0f, 1.0f, 1.0f, 0.25f, 0.0f, 9.0f, 9.0f}});
        programs.push_back({kSecondProgram, {50.0f, 7.0f, 1.0f}});
        seen.reserve(2 * ovra::kMaxEvents);
        extraLoaded.reserve(64);
        changes.reserve(1024);
    }
    ~TestEffect() override { gDestroyed = true; }

    bool prepare(double rate, int32_t block) override {
        prepares.push_back({rate, block});
        return true;
    }
    void reset() override { ++resets; }
    void process(ovra::ProcessContext& ctx) override { seen.assign(ctx.events, ctx.events + ctx.numEvents); }
    void parameterChanged(int32_t index, float plain) override { changes.push_back({index, plain}); }
    void saveExtraState(ovra::ByteBuffer& out) override { out.append(extraToSave.data(), extraToSave.size()); }
    void loadExtraState(const uint8_t* data, uint32_t size) override { extraLoaded.assign(data, data + size); }
    bool formatParameterText(int32_t index, std::string& text, float) override {
        ++formatCalls;
        if (index != kLong) return false;
        text = kLongDisplay;
        return true;
    }

    std::vector<std::pair<double, int32_t>> prepares;
    int resets = 0;
    std::vector<ovra::MidiEvent> seen;
    std::vector<std::pair<int32_t, float>> changes;
    std::vector<uint8_t> extraToSave;
    std::vector<uint8_t> extraLoaded;
    int formatCalls = 0;
};

// An effect record made by hand, as the entry point makes it, around the
// test effect; the close request destroys both.
struct Hosted {
    TestEffect* fx = new TestEffect;
    vst::AEffect* record = static_cast<vst::AEffect*>(std::calloc(1, sizeof(vst::AEffect)));

    Hosted() {
        record->object = fx;
        record->dispatcher = vst::dispatch;
    }
    ~Hosted() {
        if (record != nullptr) vst::dispatch(record, vst::op::Close, 0, 0, nullptr, 0.0f);
    }
    intptr_t operator()(int32_t op, int32_t index = 0, intptr_t value = 0, void* ptr = nullptr, float opt = 0.0f) {
        return vst::dispatch(record, op, index, value, ptr, opt);
    }
    void block(int32_t frames = 128) {
        std::vector<float> l(static_cast<size_t>(frames)), r(static_cast<size_t>(frames));
        float* outs[2] = {l.data(), r.data()};
        fx->processBlock(nullptr, outs, frames);
    }
    float cell(int32_t i) const { return fx->value(i); }
};

// Switching: a valid number sets the values the program holds (no more, no
// fewer), makes it current and asks for a reset; any other number does nothing.
TEST(Programs, SwitchingRules) {
    struct Row {
        intptr_t value;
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
    if (sizeof(intptr_t) == 8)  // the program number is the value's low 32 bits
        rows.push_back(
            {static_cast<intptr_t>((int64_t{1} << 32) | 1), 1, {{kAlpha, 0.5f}, {kBeta, 0.7f}, {kGamma, 1.0f}}});

    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "program " << r.value);
        Hosted h;
        h.block();
        const int resetsBefore = h.fx->resets;
        std::vector<float> expected;
        for (int32_t i = 0; i < kCount; ++i) expected.push_back(h.cell(i));
        for (const auto& [i, v] : r.cells) expected[static_cast<size_t>(i)] = v;

        EXPECT_EQ(h(vst::op::SetProgram, 0, r.value), 0);
        EXPECT_EQ(h(vst::op::GetProgram), r.current);
        for (int32_t i = 0; i < kCount; ++i) EXPECT_EQ(bits(h.cell(i)), bits(expected[static_cast<size_t>(i)])) << i;
        // Each stored value is reported with its plain form, in order.
        ASSERT_EQ(h.fx->changes.size(), r.cells.size());
        for (size_t k = 0; k < r.cells.size(); ++k) {
            EXPECT_EQ(h.fx->changes[k].first, r.cells[k].first);
            EXPECT_EQ(h.fx->changes[k].second, h.fx->plainValue(r.cells[k].first));
        }
        h.block();
        h.block();
        EXPECT_EQ(h.fx->resets - resetsBefore, r.cells.empty() ? 0 : 1) << "resets in the next two blocks";
    }
}

TEST(Programs, NamesByNumber) {
    Hosted h;
    struct Row {
        int32_t opcode, index;
        intptr_t answer;
        const char* text;  // null: nothing written
    };
    const std::string second24 = kSecondProgram.substr(0, 24);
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
    EXPECT_EQ(h(vst::op::GetProgramNameIndexed, 1, 0, nullptr), 1);
    h(vst::op::SetProgram, 0, 1);
    char buf[64];
    std::memset(buf, 0x5A, sizeof buf);
    EXPECT_EQ(h(vst::op::GetProgramName, 0, 0, buf), 0);
    EXPECT_STREQ(buf, second24.c_str()) << "the current program's name, cut at 24";
    EXPECT_EQ(buf[25], 0x5A);
}

// Finds the record of an identifier in a saved chunk: the offset of its length byte.
size_t recordOf(const std::vector<uint8_t>& chunk, size_t index) {
    size_t pos = 12;
    for (size_t i = 0; i < index; ++i) pos += 1 + chunk[pos] + 8;
    return pos;
}

std::vector<uint8_t> save(Hosted& h) {
    void* data = nullptr;
    const intptr_t n = h(vst::op::GetChunk, 0, 0, &data);
    if (n <= 0) return {};
    return std::vector<uint8_t>(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + n);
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
    h.fx->setNormalized(kLong, 0.9f);
    h.fx->setNormalized(kEdge, 0.9f);
    EXPECT_EQ(h(vst::op::SetChunk, 0, static_cast<intptr_t>(chunk.size()), const_cast<uint8_t*>(chunk.data())), 1);
    EXPECT_EQ(h.cell(kEdge), 0.5f);
    EXPECT_EQ(h.cell(kLong), 0.9f);
}

// A load allocates nothing; it reports to the effect only what it applies,
// and hands over an extra block only when the block lies inside the chunk.
TEST(Chunk, LoadReportsWhatItAppliesAndAllocatesNothing) {
    struct Row {
        const char* what;
        std::vector<uint8_t> tail;  // after the records
        intptr_t answer;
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
        source.fx->setNormalized(kAlpha, 0.75f);
        source.fx->setNormalized(kGamma, 1.0f);
        std::vector<uint8_t> chunk = save(source);
        chunk.resize(chunk.size() - 4 - r.cutRecords);  // without the extra length
        chunk.insert(chunk.end(), r.tail.begin(), r.tail.end());

        Hosted h;
        h.block();
        h.fx->changes.clear();
        const long allocations = gAllocations.load();
        EXPECT_EQ(h(vst::op::SetChunk, 0, static_cast<intptr_t>(chunk.size()), chunk.data()), r.answer);
        EXPECT_EQ(gAllocations.load(), allocations) << "the load allocated";
        EXPECT_EQ(h.fx->extraLoaded, r.extra);
        EXPECT_EQ(h.fx->resetPending.load(), r.answer == 1);
        if (r.answer == 1) {
            // Every record but the one whose identifier was cut when saving.
            const std::vector<int32_t> applied = {kAlpha, kBeta, kGamma, kDelta, kEdge};
            ASSERT_EQ(h.fx->changes.size(), applied.size());
            for (size_t k = 0; k < applied.size(); ++k) {
                EXPECT_EQ(h.fx->changes[k].first, applied[k]);
                EXPECT_EQ(h.fx->changes[k].second, h.fx->plainValue(applied[k]));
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
// when it cannot grow the request answers 0 and hands out no address.
TEST(Chunk, SaveThatCannotGrowAnswersZero) {
    Hosted h;
    void* data = &h;
    gFailRealloc = true;
    EXPECT_EQ(h(vst::op::GetChunk, 0, 0, &data), 0);
    gFailRealloc = false;
    EXPECT_EQ(data, static_cast<void*>(&h));

    const std::vector<uint8_t> first = save(h);
    ASSERT_FALSE(first.empty());
    const long allocations = gAllocations.load();
    EXPECT_EQ(h(vst::op::GetChunk, 0, 0, &data), static_cast<intptr_t>(first.size()));
    EXPECT_EQ(gAllocations.load(), allocations);
    EXPECT_EQ(std::memcmp(data, first.data(), first.size()), 0);

    // The effect's own extra state cannot grow either: the chunk would lack
    // it, so none is handed out.
    h.fx->extraToSave.assign(4096, 7);
    gFailRealloc = true;
    data = &h;
    EXPECT_EQ(h(vst::op::GetChunk, 0, 0, &data), 0);
    gFailRealloc = false;
    EXPECT_EQ(data, static_cast<void*>(&h));
    EXPECT_EQ(save(h).size(), first.size() + 4096);
}

// The effect's own display texts all fit a string's inline storage, so the
// display request, like a load and a repeated save, cannot fail for memory.
TEST(Chunk, TheEffectsTextsLoadsAndSavesAllocateNothing) {
    auto* fx = new gravemaw::Gravemaw;
    auto* record = static_cast<vst::AEffect*>(std::calloc(1, sizeof(vst::AEffect)));
    record->object = fx;
    void* data = nullptr;
    const intptr_t size = vst::dispatch(record, vst::op::GetChunk, 0, 0, &data, 0.0f);
    ASSERT_EQ(size, 147);
    const std::vector<uint8_t> chunk(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);

    const long allocations = gAllocations.load();
    char text[64];
    for (int32_t i = 0; i < fx->numParams(); ++i) {
        for (int step = 0; step <= 44; ++step) {
            fx->setNormalized(i, static_cast<float>(step) / 44.0f);
            EXPECT_EQ(vst::dispatch(record, vst::op::GetParamDisplay, i, 0, text, 0.0f), 0);
        }
    }
    EXPECT_EQ(vst::dispatch(record, vst::op::SetChunk, 0, size, const_cast<uint8_t*>(chunk.data()), 0.0f), 1);
    EXPECT_EQ(vst::dispatch(record, vst::op::GetChunk, 0, 0, &data, 0.0f), 147);
    EXPECT_EQ(gAllocations.load(), allocations);
    vst::dispatch(record, vst::op::Close, 0, 0, nullptr, 0.0f);
}

// Every text is cut at its limit and terminated right after; the byte after
// the terminator is never written.
TEST(Dispatcher, TextLimits) {
    Hosted h;
    h.fx->setNormalized(kDelta, 1.0f);  // the long entry
    h.fx->numInputs = 100000;           // pin numbers that overflow the short label
    h.fx->numOutputs = 100000;
    struct Row {
        int32_t opcode, index;
        intptr_t answer;
        std::string text;
        size_t offset = 0;  // where the text lies in the host's memory
    };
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
        if (r.opcode != vst::op::GetParameterProperties && r.opcode != vst::op::GetInputProperties &&
            r.opcode != vst::op::GetOutputProperties) {
            EXPECT_EQ(buf[r.offset + r.text.size() + 1], 0x5A) << "written past the terminator";
        }
    }

    // No source text: only the terminator.
    h.fx->name = nullptr;
    h.fx->vendor = nullptr;
    for (int32_t op : {vst::op::GetEffectName, vst::op::GetVendorString, vst::op::GetProductString}) {
        char buf[4] = {0x5A, 0x5A, 0x5A, 0x5A};
        EXPECT_EQ(h(op, 0, 0, buf), 1);
        EXPECT_EQ(buf[0], 0);
        EXPECT_EQ(buf[1], 0x5A);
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
    struct Row {
        ovra::ParamKind kind;
        float lo, hi;
        int32_t flags;
        float step;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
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
    Hosted h;
    for (const Row& r : rows) {
        ovra::ParamInfo& p = h.fx->params[kEdge];
        p.kind = r.kind;
        p.minValue = r.lo;
        p.maxValue = r.hi;
        vst::VstParameterProperties props;
        std::memset(&props, 0x5A, sizeof props);
        ASSERT_EQ(h(vst::op::GetParameterProperties, kEdge, 0, &props), 1);
        SCOPED_TRACE(std::to_string(r.lo) + ".." + std::to_string(r.hi));
        EXPECT_EQ(props.flags, r.flags);
        EXPECT_EQ(props.stepFloat, r.step);
        EXPECT_EQ(props.smallStepFloat, r.step);
        EXPECT_EQ(props.largeStepFloat, r.step);
        EXPECT_EQ(props.minInteger | props.maxInteger | props.stepInteger | props.largeStepInteger, 0);
    }
    EXPECT_EQ(h(vst::op::CanBeAutomated, kEdge), 0);
    EXPECT_EQ(h(vst::op::CanBeAutomated, kAlpha), 1);
}

TEST(Dispatcher, MidiAndInstrumentAnswers) {
    struct Row {
        bool isSynth, receivesMidi, sendsMidi;
        intptr_t category, midiIn, midiOut, canReceive, canSend;
    };
    const Row rows[] = {
        {false, false, false, 1, 0, 0, -1, -1},
        {true, false, false, 2, 16, 0, 1, -1},
        {false, true, false, 1, 16, 0, 1, -1},
        {false, false, true, 1, 0, 16, -1, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.isSynth << r.receivesMidi << r.sendsMidi);
        Hosted h;
        h.fx->isSynth = r.isSynth;
        h.fx->receivesMidi = r.receivesMidi;
        h.fx->sendsMidi = r.sendsMidi;
        EXPECT_EQ(h(vst::op::GetPlugCategory), r.category);
        EXPECT_EQ(h(vst::op::GetNumMidiInputChannels), r.midiIn);
        EXPECT_EQ(h(vst::op::GetNumMidiOutputChannels), r.midiOut);
        for (const char* t : {"receiveVstEvents", "receiveVstMidiEvent"})
            EXPECT_EQ(h(vst::op::CanDo, 0, 0, const_cast<char*>(t)), r.canReceive) << t;
        for (const char* t : {"sendVstEvents", "sendVstMidiEvent"})
            EXPECT_EQ(h(vst::op::CanDo, 0, 0, const_cast<char*>(t)), r.canSend) << t;
        EXPECT_EQ(h(vst::op::CanDo, 0, 0, const_cast<char*>("receiveVstTimeInfo")), 1);
        EXPECT_EQ(h(vst::op::GetVendorVersion), 7);
    }
}

// The host's event list, laid out word by word for this build's width:
// count, a reserved word, then one pointer per event.
struct HostEvents {
    std::vector<vst::VstMidiEvent> events;
    std::vector<void*> words;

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
    void* list(std::vector<size_t> nulls = {}) {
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
    const Row rows[] = {{0x00, 3}, {0x7F, 3}, {0x80, 3}, {0x90, 3}, {0xB0, 3}, {0xBF, 3}, {0xC0, 2},
                        {0xC5, 2}, {0xD0, 2}, {0xDF, 2}, {0xE0, 3}, {0xEF, 3}, {0xF0, 1}, {0xF1, 2},
                        {0xF2, 3}, {0xF3, 2}, {0xF4, 1}, {0xF7, 1}, {0xF8, 1}, {0xFF, 1}};
    Hosted h;
    HostEvents in;
    for (const Row& r : rows) in.add(0, r.status, 0x12, 0x34);
    EXPECT_EQ(h(vst::op::ProcessEvents, 0, 0, in.list()), 1);
    ASSERT_EQ(h.fx->numInEvents, static_cast<int32_t>(std::size(rows)));
    for (size_t i = 0; i < std::size(rows); ++i) {
        const ovra::MidiEvent& e = h.fx->inEvents[i];
        EXPECT_EQ(e.size, rows[i].size) << std::hex << int{rows[i].status};
        EXPECT_EQ(e.data[0], rows[i].status);
        EXPECT_EQ(e.data[1], 0x12);
        EXPECT_EQ(e.data[2], 0x34);
    }
}

TEST(Events, DeliveryToTheBlock) {
    Hosted h;
    HostEvents in;
    in.add(10, 0x90);
    in.add(-3, 0x80);
    in.add(5, 0xB0);
    in.add(7, 0xF0, 0, 0, 6);  // not a MIDI event
    in.add(8, 0x91);           // its pointer is null
    EXPECT_EQ(h(vst::op::ProcessEvents, 0, 0, in.list({4})), 1);
    ASSERT_EQ(h.fx->numInEvents, 3);
    EXPECT_EQ(h.fx->inEvents[0].sampleOffset, 10);
    EXPECT_EQ(h.fx->inEvents[1].sampleOffset, 0);
    EXPECT_EQ(h.fx->inEvents[2].sampleOffset, 5);

    // A second delivery adds to the first; an empty or missing list changes nothing.
    HostEvents more;
    more.add(300, 0xE0);
    EXPECT_EQ(h(vst::op::ProcessEvents, 0, 0, more.list()), 1);
    HostEvents none;
    EXPECT_EQ(h(vst::op::ProcessEvents, 0, 0, none.list()), 1);
    std::memcpy(none.words.data(), "\xFB\xFF\xFF\xFF", 4);  // count -5
    EXPECT_EQ(h(vst::op::ProcessEvents, 0, 0, none.words.data()), 1);
    EXPECT_EQ(h(vst::op::ProcessEvents, 0, 0, nullptr), 1);
    EXPECT_EQ(h.fx->numInEvents, 4);

    h.block(128);
    ASSERT_EQ(h.fx->seen.size(), 4u);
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
    for (int i = 0; i < 1000; ++i) first.add(i, 0x90);
    for (int i = 0; i < 100; ++i) second.add(2000 + i, 0x80);
    EXPECT_EQ(h(vst::op::ProcessEvents, 0, 0, first.list()), 1);
    EXPECT_EQ(h(vst::op::ProcessEvents, 0, 0, second.list()), 1);
    ASSERT_EQ(h.fx->numInEvents, ovra::kMaxEvents);
    EXPECT_EQ(h.fx->inEvents[1023].sampleOffset, 2023) << "the first 24 of the second list fit";
    EXPECT_EQ(h(vst::op::ProcessEvents, 0, 0, second.list()), 1);
    EXPECT_EQ(h.fx->numInEvents, ovra::kMaxEvents);
    h.block(4096);
    EXPECT_EQ(h.fx->seen.size(), 1024u);
    EXPECT_EQ(h.fx->numInEvents, 0);
}

// Sample rate and block size mark the effect unprepared; the next switch-on
// or block prepares it once, for the last values.
TEST(Dispatcher, SampleRateAndBlockSizeThenSwitchOnPreparesOnce) {
    using Prepared = std::vector<std::pair<double, int32_t>>;
    Hosted h;
    EXPECT_EQ(h(vst::op::SetSampleRate, 0, 0, nullptr, 48000.0f), 0);
    EXPECT_EQ(h(vst::op::SetSampleRate, 0, 0, nullptr, 44100.5f), 0);
    const intptr_t highBits = sizeof(intptr_t) == 8 ? static_cast<intptr_t>(int64_t{1} << 32) : 0;
    EXPECT_EQ(h(vst::op::SetBlockSize, 0, highBits + 512), 0);
    EXPECT_TRUE(h.fx->prepares.empty()) << "prepared before the switch-on";
    EXPECT_EQ(h(vst::op::MainsChanged, 0, 0), 0);
    EXPECT_EQ(h.fx->resets, 0) << "switching off did something";
    EXPECT_EQ(h(vst::op::MainsChanged, 0, 1), 0);
    EXPECT_EQ(h.fx->prepares, (Prepared{{44100.5, 512}}));
    EXPECT_EQ(h.fx->resets, 1);
    EXPECT_EQ(h(vst::op::MainsChanged, 0, -1), 0);
    EXPECT_EQ(h.fx->prepares.size(), 1u) << "prepared again without a change";
    EXPECT_EQ(h.fx->resets, 2);
    h.block(64);
    EXPECT_EQ(h.fx->prepares.size(), 1u);

    h(vst::op::SetBlockSize, 0, 64);
    h.block(32);
    h.block(32);
    h(vst::op::SetSampleRate, 0, 0, nullptr, 96000.0f);
    h.block(32);
    EXPECT_EQ(h.fx->prepares, (Prepared{{44100.5, 512}, {44100.5, 64}, {96000.0, 64}}));
}

// Pins pair up into stereo from the first: an even pin with a partner after it.
TEST(Dispatcher, PinFlagsPairPinsFromTheFirst) {
    struct Row {
        int32_t pins;
        std::vector<int32_t> flags;
    };
    const Row rows[] = {{1, {1}}, {2, {3, 1}}, {3, {3, 1, 1}}, {4, {3, 1, 3, 1}}, {5, {3, 1, 3, 1, 1}}};
    for (const Row& r : rows) {
        Hosted h;
        h.fx->numInputs = r.pins;
        h.fx->numOutputs = r.pins;
        for (int32_t pin = 0; pin <= r.pins; ++pin) {
            for (int32_t op : {vst::op::GetInputProperties, vst::op::GetOutputProperties}) {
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
    gDestroyed = false;
    EXPECT_EQ(h(vst::op::Close, 5, 5, &h), 0);
    EXPECT_TRUE(gDestroyed);
    h.record = nullptr;  // freed by the close request
}

// Hosts commonly switch the whole process to the user's locale.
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
        char entry[32];
        std::snprintf(entry, sizeof entry, "%s", r.text);
        EXPECT_EQ(h(vst::op::String2Parameter, kAlpha, 0, entry), 1) << r.text;
        char shown[64] = {};
        h(vst::op::GetParamDisplay, kAlpha, 0, shown);
        EXPECT_STREQ(shown, r.shown) << r.text;
    }
}

}  // namespace
