// The owner rule on Linux: kill(pid, 0) tells whether the id names a process
// (EPERM: one of another user's), and the state letter of /proc/PID/stat
// whether that process has ended: Z (a zombie, not yet reaped) and X (dead)
// have.  /proc/PID/stat is readable for every user's processes.
#include "common/process_state.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/branch_marks.h"

namespace vek::process {

namespace {

// The state letter of /proc/PID/stat ("PID (COMM) S ..."; COMM may hold
// spaces and parentheses, so the letter follows the last ')'), or '\0' when
// the file cannot be read: the process was reaped in between, or /proc is
// not there.
char StateLetter(std::uint32_t pid) {
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%u/stat", static_cast<unsigned>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (VEK_UNTESTED_HERE(fd < 0)) return '\0'; // reaped between kill() and here; no /proc
    // The name is at most 16 bytes, so the letter lies within the first 64.
    char text[128];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    (void)::close(fd);
    if (VEK_UNTESTED_HERE(got <= 0)) return '\0'; // reaped between the open and the read
    text[got] = '\0';
    const char* close = std::strrchr(text, ')');
    if (VEK_NEVER(close == nullptr) || close[1] != ' ') return '\0';
    return close[2];
}

} // namespace

State Probe(std::uint32_t pid) {
    // The id comes from a file another program writes.  0 would address our
    // own process group and anything above INT_MAX turns negative (-1: every
    // process); such ids never name a process, and nothing is signalled.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return State::None;
    const int saved = errno;
    State state = State::Running;
    if (::kill(static_cast<pid_t>(pid), 0) != 0) {
        // EPERM: it exists, but this user may not signal it.
        // EPERM: counted only by a child run as `nobody` (see Runs).
        state = VEK_UNTESTED_HERE(errno == EPERM) ? State::RunningAsAnotherUser : State::None;
    }
    if (state != State::None) {
        const char letter = StateLetter(pid);
        // X (dead) is seen only for an instant during the reaping.
        if (letter == 'Z' || VEK_UNTESTED_HERE(letter == 'X')) state = State::Ended;
    }
    errno = saved;
    return state;
}

} // namespace vek::process
