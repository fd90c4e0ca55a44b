// The exported functions: exact results, no calling order.  What they do is
// tested through them in exchange_test.cpp and attach_test.cpp.
#include <cstring>

#include "fixture.h"

namespace vektest {
namespace {

class BoundaryTest : public CtrlTest {};

TEST_F(BoundaryTest, SampleExportReturnsFortyTwo) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(fnVek_ctrlDLL(), 42);
    const std::string shown = testing::internal::GetCapturedStderr();
    if (kMessagesGoToStandardError) {
        EXPECT_EQ(shown, "HGFHGK: jhgkjl\n");
    }
}

TEST_F(BoundaryTest, ExportsNeedNoEarlierCallAndReturnExactlyZeroOrMinusOne) {
    // A server that never called InitServer can still use a path.
    CtrlRecord record = PatternRecord(50);
    WriteBytes(path, RecordBytes(record));
    CtrlRecord got;
    EXPECT_EQ(DllVekCtrlGet(path.c_str(), &got), 0);
    EXPECT_EQ(DllVekCtrlSet(path.c_str(), &got), 0);
    EXPECT_EQ(DllVekCtrlInitServer(path.c_str()), 0);
    const std::string missing = (dir.path() / "none" / "x").string();
    EXPECT_EQ(DllVekCtrlGet(missing.c_str(), &got), -1);
    EXPECT_EQ(DllVekCtrlSet(missing.c_str(), &got), -1);
    EXPECT_EQ(DllVekCtrlInitServer(missing.c_str()), -1);
}

} // namespace
} // namespace vektest
