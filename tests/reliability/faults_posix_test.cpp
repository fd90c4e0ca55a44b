// Faults from outside that only a POSIX system lets a test arrange: a full
// file system (a private tmpfs in a mount namespace) and a signal in the middle
// of the pause between lock attempts (a write cut short by the file-size limit
// is in exchange_test.cpp).  Every call must give the result and
// code it owes and crash nothing.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "channel/attach.h"
#include "faults_test.h"
#include "platform/platform.h"
#include "test_support.h"

namespace vektest {
namespace {

// --- A full file system -------------------------------------------------------

struct FullDiskReport {
    int setupErrno; // non-zero: the private tmpfs could not be had
    char setupStep[32];
    int overwrite;            // Set over a whole record on the full disk
    int overwriteReadBack;    // the record then read back equal
    int growResult, growCode; // Put into an empty file on the full disk
    long long growSize;
    int getEmptyResult, getEmptyCode;
    int createResult, createCode; // Get on a new path with no inode left
    int createdAnyway;
    long long filler;
};

// Runs in a forked child: plain system calls only, nothing that throws.
bool PutBytes(const std::string& path, const void* data, std::size_t length) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    const bool ok = write(fd, data, length) == static_cast<ssize_t>(length);
    return close(fd) == 0 && ok;
}

FullDiskReport FillAndExchange(const std::string& mountPoint, const CtrlRecord& whole,
                               const CtrlRecord& caller) {
    FullDiskReport r{};
    auto fail = [&r](const char* step) {
        r.setupErrno = errno;
        std::snprintf(r.setupStep, sizeof r.setupStep, "%s", step);
        return r;
    };
    if (unshare(CLONE_NEWNS) != 0) return fail("unshare(CLONE_NEWNS)");
    if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail("make / private");
    // Two pages of data and four inodes: the root directory, the control
    // file, an empty file and the filler take them all.
    if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=8k,nr_inodes=4") != 0) {
        return fail("mount tmpfs");
    }
    const std::string ctrl = mountPoint + "/vek_ctrl.tmp";
    const std::string empty = mountPoint + "/empty.tmp";
    const std::string filler = mountPoint + "/filler";
    if (!PutBytes(ctrl, &whole, sizeof whole) || !PutBytes(empty, "", 0))
        return fail("write files");
    {
        const int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
        const std::vector<char> chunk(512, 'f');
        while (fd >= 0 && write(fd, chunk.data(), chunk.size()) > 0) r.filler += 512;
        if (fd >= 0) close(fd);
    }
    CtrlRecord record = caller;
    r.overwrite = DllVekCtrlSet(ctrl.c_str(), &record);
    CtrlRecord back;
    r.overwriteReadBack =
        DllVekCtrlGet(ctrl.c_str(), &back) == 0 && std::memcmp(&back, &record, sizeof back) == 0;
    record = caller;
    r.growResult = vek::PutCtrlRecord(empty.c_str(), &record);
    r.growCode = vek::LastCtrlError();
    r.growSize = vekrel::FileSize(empty.c_str());
    vek::SetLastCtrlError(vek::CTRL_ERR_NONE);
    r.getEmptyResult = DllVekCtrlGet(empty.c_str(), &record);
    r.getEmptyCode = vek::LastCtrlError();
    const std::string freshPath = mountPoint + "/vek_ctrl_new.tmp";
    vek::SetLastCtrlError(vek::CTRL_ERR_NONE);
    r.createResult = DllVekCtrlGet(freshPath.c_str(), &record);
    r.createCode = vek::LastCtrlError();
    r.createdAnyway = vekrel::FileSize(freshPath.c_str()) >= 0;
    return r;
}

TEST_F(FaultsTest, AFullFileSystemFailsGrowingWritesButNotOverwrites) {
    const fs::path mountPoint = dir.path() / "small";
    fs::create_directory(mountPoint);
    const FullDiskReport r = RunInChild<FullDiskReport>(
        [&] { return FillAndExchange(mountPoint.string(), fileRecord, caller); });
    if (r.setupErrno != 0) {
        GTEST_SKIP() << "no private tmpfs here (" << r.setupStep << ": "
                     << std::strerror(r.setupErrno) << "), so no full file system to test on";
    }
    EXPECT_GT(r.filler, 0);
    // Bytes 0..1751 already exist: rewriting them needs no new space.
    EXPECT_EQ(r.overwrite, 0);
    EXPECT_TRUE(r.overwriteReadBack);
    // A first record needs space the disk no longer has.
    EXPECT_EQ(r.growResult, -1);
    EXPECT_EQ(r.growCode, vek::CTRL_ERR_WRITE);
    EXPECT_LT(r.growSize, CTRL_RECORD_SIZE);
    EXPECT_EQ(r.getEmptyResult, -1);
    EXPECT_EQ(r.getEmptyCode, vek::CTRL_ERR_READ);
    // No inode left: the open cannot create the file.
    EXPECT_EQ(r.createResult, -1);
    EXPECT_EQ(r.createCode, vek::CTRL_ERR_OPEN);
    EXPECT_FALSE(r.createdAnyway);
    vekrel::ReportFigure(std::string("faults: full file system (private 8 KiB tmpfs, no inode "
                                     "left): overwrite, first write, read and create") +
                         (HasFailure() ? ", SOME WRONG" : ", each as expected"));
}

// --- A signal in the middle of a pause ------------------------------------------

void IgnoreSignal(int) {}

// The pause between lock attempts lasts its whole time even when a signal
// handler runs in the middle of it (the sleep then returns early, EINTR).
TEST(PauseTest, APauseInterruptedByASignalStillLastsItsWholeTime) {
    struct sigaction action {};
    action.sa_handler = &IgnoreSignal;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    const pthread_t sleeper = pthread_self();
    std::thread interrupter([sleeper] {
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            pthread_kill(sleeper, SIGUSR1);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    vek::platform::SleepMilliseconds(600);
    const double elapsed = SecondsSince(start);
    interrupter.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_GE(elapsed, 0.6);
}

} // namespace
} // namespace vektest
