// The watch where only POSIX systems can be asked: a cancel from a signal
// handler, and a user who may only read the control file.
#include <gtest/gtest.h>

#include <csignal>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>

#include "channel/exchange.h"
#include "fixture.h"
#include "vek_ctrl_watch.h"
#include "watch_support.h"

namespace vektest {
namespace {

using namespace std::chrono_literals;

VekCtrlWatch* g_watch = nullptr;
void CancelFromHandler(int) { VekCtrlWatchCancel(g_watch); }

class WatchPosixTest : public CtrlTest {
protected:
    void SetUp() override {
        CtrlTest::SetUp();
        CtrlRecord initial{};
        ASSERT_EQ(vek::PutCtrlRecord(path.c_str(), &initial), 0);
        seen = initial.sequence;
    }
    std::int32_t seen = 0;
};

TEST_F(WatchPosixTest, ASignalHandlerCancelsTheWait) {
    g_watch = VekCtrlWatchOpen(path.c_str());
    ASSERT_NE(g_watch, nullptr);
    struct sigaction action {};
    action.sa_handler = CancelFromHandler;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    int result = 0, error = 0;
    std::thread waiter([&] {
        result = VekCtrlWatchWait(g_watch, seen, 20000);
        error = LastSystemError();
    });
    std::this_thread::sleep_for(100ms);
    pthread_kill(waiter.native_handle(), SIGUSR1);
    waiter.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, ECANCELED);
    VekCtrlWatchClose(g_watch);
    g_watch = nullptr;
}

// A record of another user, readable by all: the unprivileged user watches
// it and is woken by the owner's write.
TEST_F(WatchPosixTest, AUserWhoMayOnlyReadTheFileIsWokenByAWrite) {
    REQUIRE_ROOT();
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    // The owner's write comes from a process of its own, 300 ms from now: a
    // thread of this process would be copied, half made, into the forked
    // child below.
    Child writer({(ExecutableDirectory() / "vek_watch_peer").string(), "writer", path, "1", "300"});
    const std::int32_t start = seen;
    struct Outcome {
        int openError, result, error;
    };
    const Outcome outcome = RunInChild<Outcome>(
        [&] {
            Outcome o{0, 0, 0};
            VekCtrlWatch* watch = VekCtrlWatchOpen(path.c_str());
            if (watch == nullptr) {
                o.openError = errno;
                return o;
            }
            o.result = VekCtrlWatchWait(watch, start, 20000);
            o.error = o.result < 0 ? errno : 0;
            VekCtrlWatchClose(watch);
            return o;
        },
        ChildUser::Unprivileged);
    EXPECT_EQ(writer.Wait(), 0);
    EXPECT_EQ(outcome.openError, 0);
    EXPECT_EQ(outcome.result, 1) << "error " << outcome.error;
}

} // namespace
} // namespace vektest
