// The exported functions: forwarding, exact results, no calling order.
#include <cstring>

#include "fixture.h"

namespace vektest {
namespace {

class BoundaryTest : public CtrlTest {};

TEST_F(BoundaryTest, SampleExportReturnsFortyTwo) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(fnVek_ctrlDLL(), 42);
    const std::string shown = testing::internal::GetCapturedStderr();
#ifndef _WIN32
    EXPECT_EQ(shown, "HGFHGK: jhgkjl\n");
#endif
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

TEST_F(BoundaryTest, ExportsForwardToTheirOperationsUnchanged) {
    // Each export and its operation, on twin files in the same state, give the
    // same result, the same record and the same process-wide state.
    const CtrlRecord stored = PatternRecord(51);
    using Op = int (*)(const char*, CtrlRecord*);
    const std::pair<Op, Op> pairs[] = {
        {&DllVekCtrlGet, [](const char* p, CtrlRecord* r) { return vek::GetCtrlRecord(p, r); }},
        {&DllVekCtrlSet, &vek::SetCtrlRecord},
    };
    for (const auto& [exported, internal] : pairs) {
        for (std::size_t length : {std::size_t{CTRL_RECORD_SIZE}, std::size_t{7}}) {
            auto bytes = RecordBytes(stored);
            bytes.resize(length);
            const std::string a = dir.file("a.tmp"), b = dir.file("b.tmp");
            WriteBytes(a, bytes);
            WriteBytes(b, bytes);
            vek::g_lastSequence.store(4);
            vek::g_lastError.store(0);
            CtrlRecord ra = PatternRecord(52);
            const int resultA = exported(a.c_str(), &ra);
            const auto seqA = LastSequence(), errA = LastError();
            vek::g_lastSequence.store(4);
            vek::g_lastError.store(0);
            CtrlRecord rb = PatternRecord(52);
            const int resultB = internal(b.c_str(), &rb);
            EXPECT_EQ(resultA, resultB);
            EXPECT_EQ(seqA, LastSequence());
            EXPECT_EQ(errA, LastError());
            EXPECT_EQ(RecordBytes(ra), RecordBytes(rb));
            EXPECT_EQ(ReadBytes(a), ReadBytes(b));
        }
    }
}

} // namespace
} // namespace vektest
