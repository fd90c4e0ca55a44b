// The reason a host finds after a failed export: errno on POSIX, the Win32
// last error on Windows -- the system's own when a system call failed, the
// failure table's value otherwise -- and the caller's value kept on success.
#include <atomic>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "fixture.h"
#include "host_errors.h"

namespace vektest {
namespace {

// Stands in for whatever the host had in errno / the last error before a call.
constexpr std::uint32_t kCallersValue = 4321;

enum class Given { None, MissingDirectory, Directory, ShortFile, WholeRecord };

struct Row {
    const char* name;
    Given setup;
    std::function<int(const char* path)> call;
    vek::CtrlError code;
    std::uint32_t hostError;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

int Get(const char* path) {
    CtrlRecord record;
    return DllVekCtrlGet(path, &record);
}
int Set(const char* path) {
    CtrlRecord record = PatternRecord(7);
    return DllVekCtrlSet(path, &record);
}

class FailureReasonTest : public CtrlTest {
protected:
    // The path a row's call is given, prepared as the row says.
    std::string Prepare(Given setup) {
        switch (setup) {
        case Given::None:
            break;
        case Given::MissingDirectory:
            return (dir.path() / "none" / "vek_ctrl.tmp").string();
        case Given::Directory:
            fs::create_directory(path);
            break;
        case Given::ShortFile:
            WriteBytes(path, std::vector<unsigned char>(100, 1));
            break;
        case Given::WholeRecord:
            WriteBytes(path, RecordBytes(PatternRecord(1)));
            break;
        }
        return path;
    }
};

class FailureRowTest : public FailureReasonTest, public ::testing::WithParamInterface<Row> {};

TEST_P(FailureRowTest, FailsWithTheCodeAndTheHostFindsTheReason) {
    const Row& row = GetParam();
    const std::string target = Prepare(row.setup);
    const bool holdsBytes = row.setup == Given::ShortFile || row.setup == Given::WholeRecord;
    const auto before = holdsBytes ? ReadBytes(target) : std::vector<unsigned char>{};
    SetHostError(kCallersValue);
    const int result = row.call(target.c_str());
    const std::uint32_t reason = HostError();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(reason, row.hostError);
    EXPECT_EQ(LastError(), row.code);
    EXPECT_EQ(vek::LastCtrlFailure().code, row.code) << "the code and its error are one pair";
    if (holdsBytes) {
        EXPECT_EQ(ReadBytes(target), before) << "a failed call changed the file";
    }
}

const Row kRows[] = {
    // A system call failed: the system's own reason.
    {"get_in_missing_directory", Given::MissingDirectory, Get, vek::CTRL_ERR_OPEN,
     VEK_HOST_ERROR(ENOENT, ERROR_PATH_NOT_FOUND)},
    {"set_in_missing_directory", Given::MissingDirectory, Set, vek::CTRL_ERR_OPEN,
     VEK_HOST_ERROR(ENOENT, ERROR_PATH_NOT_FOUND)},
    {"server_check_of_missing_file", Given::None, DllVekCtrlInitServer, vek::CTRL_ERR_OPEN,
     VEK_HOST_ERROR(ENOENT, ERROR_FILE_NOT_FOUND)},
    {"get_of_directory", Given::Directory, Get, vek::CTRL_ERR_OPEN,
     VEK_HOST_ERROR(EISDIR, ERROR_ACCESS_DENIED)},
    {"set_of_directory", Given::Directory, Set, vek::CTRL_ERR_OPEN,
     VEK_HOST_ERROR(EISDIR, ERROR_ACCESS_DENIED)},
    {"server_check_of_directory", Given::Directory, DllVekCtrlInitServer, vek::CTRL_ERR_OPEN,
     VEK_HOST_ERROR(EISDIR, ERROR_ACCESS_DENIED)},
    // Null arguments.
    {"get_null_handle", Given::None, [](const char*) { return Get(nullptr); }, vek::CTRL_ERR_OPEN,
     VEK_HOST_ERROR(EINVAL, ERROR_INVALID_PARAMETER)},
    {"set_null_handle", Given::None, [](const char*) { return Set(nullptr); }, vek::CTRL_ERR_OPEN,
     VEK_HOST_ERROR(EINVAL, ERROR_INVALID_PARAMETER)},
    {"server_check_null_handle", Given::None,
     [](const char*) { return DllVekCtrlInitServer(nullptr); }, vek::CTRL_ERR_OPEN,
     VEK_HOST_ERROR(EINVAL, ERROR_INVALID_PARAMETER)},
    {"get_null_record", Given::WholeRecord, [](const char* p) { return DllVekCtrlGet(p, nullptr); },
     vek::CTRL_ERR_READ, VEK_HOST_ERROR(EINVAL, ERROR_INVALID_PARAMETER)},
    {"set_null_record", Given::WholeRecord, [](const char* p) { return DllVekCtrlSet(p, nullptr); },
     vek::CTRL_ERR_WRITE, VEK_HOST_ERROR(EINVAL, ERROR_INVALID_PARAMETER)},
    // Fewer than 1752 bytes in the file: no system error.
    {"get_of_short_file", Given::ShortFile, Get, vek::CTRL_ERR_READ,
     VEK_HOST_ERROR(ENODATA, ERROR_HANDLE_EOF)},
    {"set_of_short_file", Given::ShortFile, Set, vek::CTRL_ERR_READ,
     VEK_HOST_ERROR(ENODATA, ERROR_HANDLE_EOF)},
    {"get_of_missing_file", Given::None, Get, vek::CTRL_ERR_READ,
     VEK_HOST_ERROR(ENODATA, ERROR_HANDLE_EOF)},
    // No host reaches the lock step without a descriptor; the library's own
    // callers can, and find the table's value all the same.
    {"lock_without_descriptor", Given::None, [](const char*) { return vek::LockCtrlRecord(-1); },
     vek::CTRL_ERR_BAD_FILE, VEK_HOST_ERROR(EBADF, ERROR_INVALID_HANDLE)},
};

INSTANTIATE_TEST_SUITE_P(Table, FailureRowTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FailureReasonTest, ASuccessLeavesTheCallersValueWhateverTheLibraryTriedOnTheWay) {
    // The server check, a Get and a Set on a whole record, and a Get that
    // first creates the file it then reads (a failure inside: the read of an
    // empty file is short -- the Get fails, then a Set fills the file and a
    // Get succeeds).
    WriteBytes(path, RecordBytes(PatternRecord(2)));
    const std::function<int()> calls[] = {
        [&] { return DllVekCtrlInitServer(path.c_str()); },
        [&] { return Get(path.c_str()); },
        [&] { return Set(path.c_str()); },
    };
    for (const auto& call : calls) {
        SetHostError(kCallersValue);
        EXPECT_EQ(call(), 0);
        EXPECT_EQ(HostError(), kCallersValue);
    }
    const std::string fresh = dir.file("fresh.tmp");
    SetHostError(kCallersValue);
    EXPECT_EQ(Get(fresh.c_str()), -1);
    EXPECT_EQ(HostError(), VEK_HOST_ERROR(ENODATA, ERROR_HANDLE_EOF));
    SetHostError(0);
    EXPECT_EQ(Get(path.c_str()), 0);
    EXPECT_EQ(HostError(), 0u) << "a success after a failure leaves no stale reason";
}

TEST_F(FailureReasonTest, TwoThreadsFailingAtOnceEachFindTheirOwnReason) {
    // One thread's Gets fail in the open, the other's on a short file.  Each
    // finds its own reason after every call, and the process-wide code and
    // error are always one failure's pair.
    const std::string missing = Prepare(Given::MissingDirectory);
    const std::string shortFile = Prepare(Given::ShortFile);
    const struct {
        std::string path;
        vek::CtrlError code;
        int systemError; // errno, as the run-time sets it
        std::uint32_t hostError;
    } sides[] = {
        {missing, vek::CTRL_ERR_OPEN, ENOENT, VEK_HOST_ERROR(ENOENT, ERROR_PATH_NOT_FOUND)},
        {shortFile, vek::CTRL_ERR_READ, 0, VEK_HOST_ERROR(ENODATA, ERROR_HANDLE_EOF)},
    };
    constexpr int kCalls = 300;
    std::atomic<int> ready{0};
    std::atomic<int> wrongReason{0}, mixedPair{0};
    auto side = [&](int mine) {
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        for (int i = 0; i < kCalls; ++i) {
            const int result = Get(sides[mine].path.c_str());
            const std::uint32_t reason = HostError();
            if (result != -1 || reason != sides[mine].hostError) wrongReason.fetch_add(1);
            const vek::CtrlFailure pair = vek::LastCtrlFailure();
            bool consistent = false;
            for (const auto& s : sides)
                consistent |= pair.code == s.code && pair.systemError == s.systemError;
            if (!consistent) mixedPair.fetch_add(1);
        }
    };
    std::thread first(side, 0), second(side, 1);
    first.join();
    second.join();
    EXPECT_EQ(wrongReason.load(), 0) << "a thread found another's reason (or none)";
    EXPECT_EQ(mixedPair.load(), 0) << "one failure's code was paired with another's error";
}

// Failures that need a process of their own: an unprivileged user, or a
// limit on the file size that makes a write come up short.
struct ChildOutcome {
    int result;
    std::int32_t code;
    std::uint32_t hostError;
};

TEST_F(FailureReasonTest, ChildProcessRows) {
    REQUIRE(WhyNoForkedChildren());
    WriteBytes(path, RecordBytes(PatternRecord(3)));
    const std::string target = path;
    // {name, as "nobody", file size limit, expected code and errno}
    const struct {
        const char* name;
        bool unprivileged;
        std::optional<std::uint64_t> sizeLimit;
        vek::CtrlError code;
        std::uint32_t hostError;
    } rows[] = {
        // Root passes the mode bits: the file is root's, the caller "nobody".
        {"no_permission", true, std::nullopt, vek::CTRL_ERR_OPEN, EACCES},
        // The write stops at 1000 bytes without a system error.
        {"short_write", false, 1000, vek::CTRL_ERR_WRITE, ENOSPC},
        // Not one byte may be written: the system's own error.
        {"write_refused", false, 0, vek::CTRL_ERR_WRITE, EFBIG},
    };
    const bool root = WhyNotRoot() == nullptr;
    if (!root) { // the caller may only read
        fs::permissions(path, fs::perms::owner_read, fs::perm_options::replace);
    }
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto before = ReadBytes(path);
        const ChildOutcome got = RunInChild<ChildOutcome>(
            [&] {
                if (row.sizeLimit) {
                    if (!root) {
                        fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write,
                                        fs::perm_options::replace);
                    }
                    LimitFileSize(*row.sizeLimit);
                }
                SetHostError(kCallersValue);
                const int result = Set(target.c_str());
                const std::uint32_t reason = HostError();
                if (row.sizeLimit) RemoveFileSizeLimit();
                return ChildOutcome{result, vek::LastCtrlError(), reason};
            },
            row.unprivileged && root ? ChildUser::Unprivileged : ChildUser::Same);
        EXPECT_EQ(got.result, -1);
        EXPECT_EQ(got.code, row.code);
        EXPECT_EQ(got.hostError, row.hostError) << std::strerror(static_cast<int>(got.hostError));
        const auto after = ReadBytes(path);
        ASSERT_EQ(after.size(), before.size());
        // The short write stored its first 1000 bytes; the others stored nothing.
        const std::size_t stored = row.sizeLimit == std::uint64_t{1000} ? 1000 : 0;
        EXPECT_TRUE(std::equal(after.begin() + static_cast<std::ptrdiff_t>(stored), after.end(),
                               before.begin() + static_cast<std::ptrdiff_t>(stored)))
            << "more was written than the failure says";
    }
}

} // namespace
} // namespace vektest
