// Child processes and descriptor counting on POSIX systems (the POSIX half of
// test_support.h; test_support_win.cpp is the Windows one).
#include "test_support.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vektest {

fs::path PeerProgram() { return ExecutableDirectory() / "vek_test_peer"; }

namespace {
int ExitStatus(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    return 128 + (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
}
} // namespace

Child::Child(const std::vector<std::string>& argv) : Child(argv, StdFiles{}) {}

Child::Child(const std::vector<std::string>& argv, const StdFiles& files) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (files.in) posix_spawn_file_actions_addopen(&actions, 0, files.in->c_str(), O_RDONLY, 0);
    if (files.out) {
        posix_spawn_file_actions_addopen(&actions, 1, files.out->c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (files.err) {
        posix_spawn_file_actions_addopen(&actions, 2, files.err->c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    handle_ = pid;
    pid_ = static_cast<std::uint32_t>(pid);
    reaped_ = false;
}

int Child::Wait() {
    if (reaped_) return -1;
    int raw = 0;
    while (waitpid(static_cast<pid_t>(handle_), &raw, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    status_ = ExitStatus(raw);
    return status_;
}

bool Child::Exited(int* status) {
    if (!reaped_) {
        int raw = 0;
        pid_t r;
        do {
            r = waitpid(static_cast<pid_t>(handle_), &raw, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == 0) return false;
        reaped_ = true;
        status_ = ExitStatus(raw);
    }
    if (status != nullptr) *status = status_;
    return true;
}

void Child::Kill() {
    if (reaped_) return;
    ::kill(static_cast<pid_t>(handle_), SIGKILL);
    (void)Wait();
}

bool Child::Interrupt() {
    return !reaped_ && ::kill(static_cast<pid_t>(handle_), SIGINT) == 0;
}

std::uint32_t HostError() { return static_cast<std::uint32_t>(errno); }
void SetHostError(std::uint32_t error) { errno = static_cast<int>(error); }

int OpenDescriptorCount() {
    int count = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/self/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
        ++count;
    }
    return count - 1; // the iterator's own descriptor
}

} // namespace vektest
