// The owner rule (src/common/process_state.h), the one both libraries, vekctl
// and the bindings decide "the recorded owner still runs" by.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "common/process_state.h"
#include "platform/platform.h"
#include "test_support.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace vektest {
namespace {

std::uint32_t EffectiveUserId() {
#ifdef _WIN32
    return 0; // no such case on Windows (REQUIRE_ROOT skips it)
#else
    return static_cast<std::uint32_t>(::geteuid());
#endif
}

using vek::process::Probe;
using vek::process::State;

const char* Name(State state) {
    switch (state) {
    case State::None:
        return "none";
    case State::Ended:
        return "ended";
    case State::Running:
        return "running";
    case State::RunningAsAnotherUser:
        return "running as another user";
    }
    return "?";
}

TEST(ProcessStateTest, IdsThatNameNoProcess) {
    const struct {
        std::uint32_t pid;
        const char* what;
    } cases[] = {
        {0, "0"},
        {kGonePid, "an id above any in use"},
#ifndef _WIN32
        {0x80000000u, "above INT_MAX (a negative pid_t)"},
        {0xFFFFFFFFu, "-1 as a pid_t: every process"},
#endif
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(Name(Probe(c.pid)), "none") << c.what;
        EXPECT_FALSE(vek::process::Runs(c.pid)) << c.what;
    }
}

// A process goes from running to ended (still kept: a zombie, or a process
// object our handle holds) to none (reaped, its handle closed).
TEST(ProcessStateTest, AChildRunsThenHasEndedWhileKeptThenIsNone) {
    EXPECT_STREQ(Name(Probe(vek::platform::CurrentProcessId())), "running");

    Child child({PeerProgram().string(), "sleep", "30000"});
    EXPECT_STREQ(Name(Probe(child.pid())), "running");
    child.Kill();
    EXPECT_STREQ(Name(Probe(child.pid())), "none");

    Child quick({PeerProgram().string(), "sleep", "0"});
    quick.WaitEnded();
    EXPECT_STREQ(Name(Probe(quick.pid())), "ended");
    EXPECT_FALSE(vek::process::Runs(quick.pid()));
    EXPECT_EQ(quick.Wait(), 0);
}

// Seen by a user who may not signal or query them, root's processes still
// run, and root's zombie has still ended.
TEST(ProcessStateTest, AnotherUsersProcessesAsThatUserSeesThem) {
    REQUIRE_ROOT();
    REQUIRE(WhyNoForkedChildren());
    Child running({PeerProgram().string(), "sleep", "30000"});
    Child ended({PeerProgram().string(), "sleep", "0"});
    ended.WaitEnded();
    struct Seen {
        State running;
        State ended;
        std::uint32_t uid;
    };
    const std::uint32_t runningPid = running.pid();
    const std::uint32_t endedPid = ended.pid();
    const Seen seen = RunInChild<Seen>(
        [&] {
            return Seen{Probe(runningPid), Probe(endedPid), EffectiveUserId()};
        },
        ChildUser::Unprivileged);
    ASSERT_EQ(seen.uid, UnprivilegedUserId());
    EXPECT_STREQ(Name(seen.running), "running as another user");
    EXPECT_STREQ(Name(seen.ended), "ended");
}

} // namespace
} // namespace vektest
