// The effect record the entry point hands the host: every field at its
// offset for this build's pointer width, the version query and a host
// without a callback.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "testhost/test_host.h"

namespace {

// The test host's offsets, written out on their own, against the records
// header the library is built with.
TEST(Record, TestHostLayoutMatchesTheRecordsHeader) {
    const testhost::RecordLayout& L = testhost::nativeLayout();
    EXPECT_EQ(L.magic, offsetof(vst::AEffect, magic));
    EXPECT_EQ(L.dispatcher, offsetof(vst::AEffect, dispatcher));
    EXPECT_EQ(L.process, offsetof(vst::AEffect, process));
    EXPECT_EQ(L.setParameter, offsetof(vst::AEffect, setParameter));
    EXPECT_EQ(L.getParameter, offsetof(vst::AEffect, getParameter));
    EXPECT_EQ(L.numPrograms, offsetof(vst::AEffect, numPrograms));
    EXPECT_EQ(L.numParams, offsetof(vst::AEffect, numParams));
    EXPECT_EQ(L.numInputs, offsetof(vst::AEffect, numInputs));
    EXPECT_EQ(L.numOutputs, offsetof(vst::AEffect, numOutputs));
    EXPECT_EQ(L.flags, offsetof(vst::AEffect, flags));
    EXPECT_EQ(L.resvd1, offsetof(vst::AEffect, resvd1));
    EXPECT_EQ(L.resvd2, offsetof(vst::AEffect, resvd2));
    EXPECT_EQ(L.initialDelay, offsetof(vst::AEffect, initialDelay));
    EXPECT_EQ(L.realQualities, offsetof(vst::AEffect, realQualities));
    EXPECT_EQ(L.offQualities, offsetof(vst::AEffect, offQualities));
    EXPECT_EQ(L.ioRatio, offsetof(vst::AEffect, ioRatio));
    EXPECT_EQ(L.object, offsetof(vst::AEffect, object));
    EXPECT_EQ(L.user, offsetof(vst::AEffect, user));
    EXPECT_EQ(L.uniqueID, offsetof(vst::AEffect, uniqueID));
    EXPECT_EQ(L.version, offsetof(vst::AEffect, version));
    EXPECT_EQ(L.processReplacing, offsetof(vst::AEffect, processReplacing));
    EXPECT_EQ(L.processDoubleReplacing, offsetof(vst::AEffect, processDoubleReplacing));
    EXPECT_EQ(L.future, offsetof(vst::AEffect, future));
    EXPECT_EQ(L.size, sizeof(vst::AEffect));
    EXPECT_EQ(L.size, sizeof(void*) == 8 ? 192u : 144u);
}

// Every written field holds its value and every other byte of the record,
// padding and reserved words included, is zero.
TEST(Record, CreatedRecordHoldsTheEffectsIdentityAndZeroElsewhere) {
    ASSERT_TRUE(testhost::pluginUnderTest().ok()) << testhost::pluginUnderTest().error();
    for (const bool withHost : {false, true}) {
        SCOPED_TRACE(withHost ? "with a host callback" : "without a host callback");
        testhost::HostScript host;
        testhost::Instance fx(testhost::pluginUnderTest(), withHost ? &host : nullptr);
        ASSERT_TRUE(fx.ok());
        const testhost::RecordView r = fx.record();
        const testhost::RecordLayout& L = r.layout();
        const size_t word = sizeof(void*);
        std::vector<bool> written(L.size, false);
        const auto mark = [&](size_t offset, size_t width) {
            for (size_t i = 0; i < width; ++i) written[offset + i] = true;
        };

        struct Int32Field {
            size_t offset;
            int32_t value;
        };
        const Int32Field ints[] = {{L.magic, 0x56737450}, {L.numPrograms, 1},    {L.numParams, 9},
                                   {L.numInputs, 2},      {L.numOutputs, 2},     {L.flags, 48},
                                   {L.initialDelay, 0},   {L.realQualities, 0},  {L.offQualities, 0},
                                   {L.uniqueID, 0x4871476D}, {L.version, 1000}};
        for (const Int32Field& f : ints) {
            EXPECT_EQ(r.i32(f.offset), f.value) << "offset " << f.offset;
            mark(f.offset, 4);
        }
        EXPECT_EQ(r.f32(L.ioRatio), 1.0f);
        mark(L.ioRatio, 4);
        EXPECT_EQ(r.bytes()[L.magic], 0x50) << "'P' first in memory";

        for (const size_t callback : {L.dispatcher, L.setParameter, L.getParameter, L.processReplacing}) {
            EXPECT_NE(r.word(callback), 0u) << "offset " << callback;
            mark(callback, word);
        }
        EXPECT_EQ(r.word(L.object), reinterpret_cast<uintptr_t>(fx.effect()->object));
        EXPECT_NE(r.word(L.object), 0u);
        mark(L.object, word);
        // The test host keeps its script in the host's own field.
        EXPECT_EQ(r.word(L.user), reinterpret_cast<uintptr_t>(withHost ? &host : nullptr));
        mark(L.user, word);

        for (size_t i = 0; i < L.size; ++i) {
            if (!written[i]) {
                EXPECT_EQ(r.bytes()[i], 0) << "byte " << i;
            }
        }
        EXPECT_EQ(r.word(L.process), 0u);
        EXPECT_EQ(r.word(L.processDoubleReplacing), 0u);
    }
}

TEST(Record, VersionQueryDecidesCreation) {
    struct Case {
        intptr_t answer;
        bool created;
    };
    for (const Case c : {Case{0, false}, Case{1, true}, Case{2400, true}, Case{-1, true}}) {
        SCOPED_TRACE(c.answer);
        testhost::HostScript host;
        host.versionAnswer = c.answer;
        testhost::Instance fx(testhost::pluginUnderTest(), &host);
        EXPECT_EQ(fx.ok(), c.created);
        ASSERT_EQ(host.calls.size(), 1u) << "one question at creation";
        const testhost::HostCall& q = host.calls[0];
        EXPECT_EQ(q.opcode, 1);
        EXPECT_EQ(q.index, 0);
        EXPECT_EQ(q.value, 0);
        EXPECT_EQ(q.ptr, nullptr);
        EXPECT_EQ(q.opt, 0.0f);
    }
}

// A host without a callback gets an instance that works in full: parameters,
// requests and audio.
TEST(Record, WorksWithoutAHostCallback) {
    testhost::Instance fx(testhost::pluginUnderTest(), nullptr);
    ASSERT_TRUE(fx.ok());
    fx.setParameter(8, 1.0f);  // Bypass: the input comes through as it is
    EXPECT_EQ(fx.getParameter(8), 1.0f);
    EXPECT_EQ(fx.dispatch(vst::op::GetVstVersion), 2400);
    fx.switchOn();
    const size_t n = 256;
    std::vector<float> inL(n), inR(n), outL(n, 9.0f), outR(n, 9.0f);
    for (size_t i = 0; i < n; ++i) {
        inL[i] = 0.001f * static_cast<float>(i);
        inR[i] = -0.5f + 0.002f * static_cast<float>(i);
    }
    fx.render(inL.data(), inR.data(), outL.data(), outR.data(), n, 64);
    EXPECT_EQ(outL, inL);
    EXPECT_EQ(outR, inR);
}

}  // namespace
