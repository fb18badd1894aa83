#include <gtest/gtest.h>

#include "testhost/test_host.h"

namespace {

TEST(Record, CreatedRecordHoldsTheEffectsIdentity) {
    testhost::Library lib(testhost::defaultPluginPath());
    ASSERT_TRUE(lib.ok()) << lib.error();
    testhost::HostScript host;
    testhost::Instance fx(lib, &host);
    ASSERT_TRUE(fx.ok());
    const testhost::RecordView r = fx.record();
    const testhost::RecordLayout& L = r.layout();
    EXPECT_EQ(r.i32(L.magic), 0x56737450);
    EXPECT_EQ(r.i32(L.numParams), 9);
    EXPECT_EQ(r.i32(L.flags), 48);
    EXPECT_EQ(r.i32(L.uniqueID), 0x4871476D);
}

}  // namespace
