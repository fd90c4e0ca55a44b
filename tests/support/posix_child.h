// Runs a piece of a test in a forked child (POSIX only), optionally as the
// unprivileged user "nobody", and hands a plain result back through a pipe.
#pragma once
#ifndef _WIN32

#include <cerrno>
#include <cstdlib>
#include <type_traits>
#include <unistd.h>
#include <sys/wait.h>
#include <grp.h>

#include <gtest/gtest.h>

// gcov's counts are written at exit, which _exit skips: a forked child of an
// instrumented build (scripts/coverage.sh defines VEK_CTRL_COVERAGE) writes
// them before it ends.
#ifdef VEK_CTRL_COVERAGE
extern "C" void __gcov_dump(void);
#endif

namespace vektest {

constexpr uid_t kNobodyId = 65534;

[[noreturn]] inline void EndChild(int status) {
#ifdef VEK_CTRL_COVERAGE
    __gcov_dump();
#endif
    _exit(status);
}

template <class Result, class Body>
Result RunInChild(Body body, bool asNobody = false) {
    static_assert(std::is_trivially_copyable_v<Result>);
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return Result{};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (asNobody &&
            (setgroups(0, nullptr) != 0 || setgid(kNobodyId) != 0 || setuid(kNobodyId) != 0)) {
            EndChild(90);
        }
        Result result = body();
        const ssize_t n = write(fds[1], &result, sizeof result);
        EndChild(n == static_cast<ssize_t>(sizeof result) ? 0 : 91);
    }
    close(fds[1]);
    Result result{};
    const ssize_t n = read(fds[0], &result, sizeof result);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    EXPECT_EQ(n, static_cast<ssize_t>(sizeof result)) << "child sent no result";
    return result;
}

} // namespace vektest

#endif
