// Injected I/O errors: for every operation and every kind of system call it
// makes, fail the 1st, 2nd, ... call of that kind (once, or from then on)
// until the operation goes through, and check after each run the result, the
// code, the caller's record, the counter, the file, the lock and the
// descriptors.
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "channel/attach.h"
#include "channel/exchange.h"
#include "fixture.h"
#include "common/fault_plan.h"
#include "reliability_support.h"

namespace vektest {
namespace {

using vek::fault::Kind;
using vek::fault::Mode;

constexpr std::int32_t kFileSequence = 41; // in the file before each run
constexpr std::int32_t kCounter = 100;     // g_lastSequence before each run
constexpr std::int32_t kFileKept = 7;

// Inspect: the tools' read-only look (read-only open, shared lock, nothing
// taken over).
enum class Op { Get, Inspect, Set, Put, InitClient };

const char* Name(Op op) {
    switch (op) {
    case Op::Get:
        return "Get";
    case Op::Inspect:
        return "Inspect";
    case Op::Set:
        return "Set";
    case Op::Put:
        return "Put";
    case Op::InitClient:
        return "InitClient";
    }
    return "?";
}
const char* Name(Kind kind) {
    static const char* const names[] = {"open",  "lock",  "unlock", "read",
                                        "write", "close", "pause",  "stream open"};
    return names[static_cast<int>(kind)];
}

// What one run must leave behind.
struct Outcome {
    int result = 0;           // 0 / -1 (InitClient: 0 for the handle, -1 for null)
    std::int32_t code = 0;    // LastCtrlError()
    int systemError = 0;      // LastCtrlSystemError()
    std::int32_t counter = 0; // g_lastSequence
    CtrlRecord record{};      // the caller's record (not for InitClient)
    std::vector<unsigned char> file;
};

class IoErrorTest : public CtrlTest {
protected:
    void SetUp() override {
        CtrlTest::SetUp();
        vek::fault::SkipPauses(true);
        fileRecord = PatternRecord(21);
        fileRecord.sequence = kFileSequence;
        fileRecord.keptValue = kFileKept;
        fileRecord.ownerPid = kGonePid;
        caller = PatternRecord(22);
        caller.sequence = -5;
        caller.keptValue = 99;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove(ExecutableDirectory() / "vek_ctrl.tmp", ec);
        CtrlTest::TearDown();
    }

    std::string PathFor(Op op) const {
        return op == Op::InitClient ? (ExecutableDirectory() / "vek_ctrl.tmp").string()
                                    : dir.file();
    }

    // The state that the successful operation leaves, given how far its steps
    // got; used both for success and for the failures below.
    CtrlRecord SetResult(std::int32_t stamped) const {
        CtrlRecord r = caller;
        r.sequence = stamped;
        r.keptValue = kFileKept;
        return r;
    }
    CtrlRecord PutResult(std::int32_t stamped) const {
        CtrlRecord r = caller;
        r.sequence = stamped;
        return r;
    }
    static CtrlRecord Initial(std::int32_t stamped) {
        CtrlRecord r;
        vek::BuildInitialRecord(&r, vek::platform::CurrentProcessId());
        r.sequence = stamped;
        return r;
    }

    Outcome Success(Op op) const {
        Outcome o;
        o.counter = kCounter;
        o.record = caller;
        o.file = RecordBytes(fileRecord);
        switch (op) {
        case Op::Get:
            o.record = fileRecord;
            o.counter = kFileSequence;
            break;
        case Op::Inspect: // looks only: the counter is not taken over
            o.record = fileRecord;
            break;
        case Op::Set:
            o.record = SetResult(kCounter + 1);
            o.counter = kCounter + 1;
            o.file = RecordBytes(o.record);
            break;
        case Op::Put:
            o.record = PutResult(kCounter + 1);
            o.counter = kCounter + 1;
            o.file = RecordBytes(o.record);
            break;
        case Op::InitClient:
            o.counter = kFileSequence + 1;
            o.file = RecordBytes(Initial(kFileSequence + 1));
            break;
        }
        return o;
    }

    // The outcome when the `n`th call of `kind` (and, from then on, every
    // later one) fails; nullopt when the operation must go through as if
    // nothing had failed.
    std::optional<Outcome> Failure(Op op, Kind kind, Mode mode, unsigned n) const {
        Outcome o = Success(op);
        o.result = -1;
        const bool persistent = mode == Mode::FailFromThenOn;
        // Unlock and close results are ignored; a lock attempt refused once is
        // made again after a pause and succeeds.
        if (kind == Kind::Unlock || kind == Kind::Close || (kind == Kind::Lock && !persistent)) {
            return std::nullopt;
        }
        const std::int32_t code = kind == Kind::Open   ? vek::CTRL_ERR_OPEN
                                  : kind == Kind::Lock ? vek::CTRL_ERR_LOCK
                                  : kind == Kind::Read ? vek::CTRL_ERR_READ
                                                       : vek::CTRL_ERR_WRITE;
        o.code = code;
        o.systemError = EIO; // what an injected failure leaves in errno
        o.record = caller;
        o.counter = kCounter;
        o.file = RecordBytes(fileRecord);
        switch (op) {
        case Op::Get:
        case Op::Inspect:
            if (kind == Kind::Write || n > 1) return std::nullopt;
            return o; // caller's record untouched: a failed read delivers nothing
        case Op::Set:
            if (n > 1) return std::nullopt;
            if (kind == Kind::Write) { // stamped, carried over, nothing written
                o.record = SetResult(kCounter + 1);
                o.counter = kCounter + 1;
            }
            return o;
        case Op::Put:
            if (kind == Kind::Read || n > 1) return std::nullopt;
            if (kind == Kind::Write) {
                o.record = PutResult(kCounter + 1);
                o.counter = kCounter + 1;
            }
            return o;
        case Op::InitClient:
            // One transfer reads the previous record and writes the new one
            // under the same lock.  A failed open, lock or read leaves the
            // previous owner unknown: attach refuses with that step's code
            // and leaves file and counter alone.
            if (n > 1) return std::nullopt;
            if (kind == Kind::Write) o.counter = kFileSequence + 1; // read, then stamped
            return o;
        }
        return o;
    }

    // One run with the nth call of `kind` failing; returns what it left.
    Outcome Run(Op op, const std::string& path) {
        Outcome o;
        o.record = caller;
        switch (op) {
        case Op::Get:
            o.result = vek::GetCtrlRecord(path.c_str(), &o.record);
            break;
        case Op::Inspect:
            o.result =
                vek::LoadCtrlRecord(path.c_str(), &o.record, nullptr, vek::CtrlAccess::Inspect);
            break;
        case Op::Set:
            o.result = vek::SetCtrlRecord(path.c_str(), &o.record);
            break;
        case Op::Put:
            o.result = vek::PutCtrlRecord(path.c_str(), &o.record);
            break;
        case Op::InitClient: {
            const char* handle = vek::InitClient();
            o.result = handle == nullptr ? -1 : 0;
            if (handle != nullptr) {
                EXPECT_EQ(handle, vek::g_ctrlFilePath);
                EXPECT_EQ(std::string(handle), path);
            }
            break;
        }
        }
        o.code = vek::LastCtrlError();
        o.systemError = vek::LastCtrlSystemError();
        o.counter = vek::g_lastSequence.load();
        return o;
    }

    CtrlRecord fileRecord;
    CtrlRecord caller;
};

TEST_F(IoErrorTest, EveryFailingCallLeavesTheDocumentedState) {
    unsigned runs = 0, injected = 0, failedRuns = 0;
    for (Op op : {Op::Get, Op::Inspect, Op::Set, Op::Put, Op::InitClient}) {
        const std::string path = PathFor(op);
        for (Kind kind :
             {Kind::Open, Kind::Lock, Kind::Unlock, Kind::Read, Kind::Write, Kind::Close}) {
            for (Mode mode : {Mode::FailOnce, Mode::FailFromThenOn}) {
                bool through = false;
                for (unsigned n = 1; n <= 20 && !through; ++n) {
                    SCOPED_TRACE(std::string(Name(op)) + ", " + Name(kind) + " call " +
                                 std::to_string(n) +
                                 (mode == Mode::FailOnce ? " fails once" : " and later ones fail"));
                    ASSERT_TRUE(vekrel::SetFileBytes(path, RecordBytes(fileRecord)));
                    PresetState(kCounter);
                    const int descriptors = OpenDescriptorCount();

                    vek::fault::Arm(kind, n, mode);
                    const Outcome got = Run(op, path);
                    const unsigned hits = vek::fault::Injected();
                    const unsigned lockCalls = vek::fault::Calls(Kind::Lock);
                    const unsigned pauses = vek::fault::Calls(Kind::Pause);
                    vek::fault::Disarm();
                    ++runs;
                    injected += hits;

                    const std::optional<Outcome> failure = Failure(op, kind, mode, n);
                    const Outcome want = failure ? *failure : Success(op);
                    if (hits == 0) {
                        // The nth call never came: the operation went through.
                        through = true;
                        EXPECT_FALSE(failure) << "the operation made fewer calls than expected";
                    } else if (got.result != 0) {
                        ++failedRuns;
                    }
                    EXPECT_EQ(got.result, want.result);
                    EXPECT_EQ(got.code, want.code);
                    EXPECT_EQ(got.systemError, want.systemError);
                    EXPECT_EQ(got.counter, want.counter);
                    if (op != Op::InitClient) {
                        EXPECT_EQ(RecordBytes(got.record), RecordBytes(want.record));
                    }
                    EXPECT_EQ(ReadBytes(path), want.file);
                    EXPECT_EQ(OpenDescriptorCount(), descriptors) << "a descriptor was left open";
                    EXPECT_TRUE(vekrel::RawLockIsFree(path)) << "a lock was left behind";
                    if (kind == Kind::Lock && mode == Mode::FailFromThenOn && failure) {
                        // The failing transfer made its ten attempts with nine pauses.
                        EXPECT_EQ(lockCalls, n + 9);
                        EXPECT_EQ(pauses, 9u);
                    }
                    if (kind == Kind::Lock && mode == Mode::FailOnce && hits != 0) {
                        EXPECT_EQ(pauses, 1u); // refused once, taken at the next attempt
                    }
                }
                EXPECT_TRUE(through)
                    << Name(op) << " never went through with " << Name(kind) << " failing";
            }
        }
    }
    vekrel::ReportFigure("injected I/O errors: " + std::to_string(injected) +
                         " faults injected in " + std::to_string(runs) +
                         " runs of Get, Inspect, Set, Put and InitClient, " +
                         std::to_string(failedRuns) + " runs failed, the rest went through; " +
                         (HasFailure() ? "SOME RUNS LEFT A WRONG STATE"
                                       : "every run left the expected result, code, system "
                                         "error, record, counter and file, no descriptor and "
                                         "no lock"));
}

// A failing unlock leaves no lock: it dies with the descriptor's close.
TEST_F(IoErrorTest, AFailedUnlockStillFreesTheRecord) {
    const std::string path = dir.file();
    WriteBytes(path, RecordBytes(fileRecord));
    vek::fault::Arm(Kind::Unlock, 1, Mode::FailFromThenOn);
    CtrlRecord record;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(vek::GetCtrlRecord(path.c_str(), &record), 0);
        EXPECT_TRUE(vekrel::RawLockIsFree(path));
    }
    EXPECT_EQ(vek::fault::Injected(), 3u);
    EXPECT_EQ(vek::fault::Calls(Kind::Pause), 0u); // never had to wait for itself
}

// The server's check opens the file as a stream through the platform layer:
// a refused open fails the check with CTRL_ERR_OPEN and the system's errno,
// touches nothing, and the next check goes through.
TEST_F(IoErrorTest, AFailingStreamOpenFailsTheServerCheck) {
    const std::string path = dir.file();
    WriteBytes(path, RecordBytes(fileRecord));
    PresetState(kCounter);
    vek::fault::Arm(Kind::StreamOpen, 1, Mode::FailOnce);
    EXPECT_EQ(vek::InitServer(path.c_str()), -1);
    EXPECT_EQ(vek::fault::Injected(), 1u);
    EXPECT_EQ(vek::LastCtrlError(), vek::CTRL_ERR_OPEN);
    EXPECT_EQ(vek::LastCtrlSystemError(), EIO); // what an injected failure leaves
    EXPECT_EQ(vek::InitServer(path.c_str()), 0);
    EXPECT_EQ(vek::fault::Calls(Kind::StreamOpen), 2u);
    EXPECT_EQ(vek::fault::Calls(Kind::Open), 0u); // the check opens no descriptor
    vek::fault::Disarm();
    EXPECT_EQ(ReadBytes(path), RecordBytes(fileRecord));
    EXPECT_EQ(vek::g_lastSequence.load(), kCounter);
    EXPECT_TRUE(vekrel::RawLockIsFree(path));
}

} // namespace
} // namespace vektest
