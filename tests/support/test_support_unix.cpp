// Child processes, users, descriptor counting and the system's abilities on
// POSIX systems (the POSIX half of test_support.h; test_support_win.cpp is
// the Windows one).
#include "test_support.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts children, waits for them and ends them, runs functions in forked copies of the test
// process, and answers what the system can do. A Child for the same user goes through posix_spawn;
// one for another user takes a fork, a user switch in BecomeUser and an exec, and RunForked uses
// the same switch without the exec. Raw wait statuses pass through ExitStatus. The flag reaped_
// guards the process id: once a child is reaped the system may give its id to another process, so
// no method signals or waits for it after that.
extern char** environ;

// gcov writes its counts at exit, which _exit skips: a forked child of an
// instrumented build (scripts/coverage.sh defines VEK_CTRL_COVERAGE) writes
// them before it ends.
#ifdef VEK_CTRL_COVERAGE
extern "C" void __gcov_dump(void);
#endif

namespace vektest {

int DirectoryOpenError() { return EISDIR; }

namespace {

// _exit leaves out the exit handlers and the flushing of stdio buffers copied from the parent, so
// output pending at the fork is not written twice.
[[noreturn]] void EndForkedChild(int status) {
#ifdef VEK_CTRL_COVERAGE
    __gcov_dump();
#endif
    ::_exit(status);
}

// Follows the shell's convention: an exit with 3 gives 3, a death by SIGKILL (9) gives 128 + 9 =
// 137.
int ExitStatus(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    return 128 + (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
}

// Nobody's ids, or nothing when the system has no such user.
struct Nobody {
    uid_t uid;
    gid_t gid;
};
// Must be called before a fork, since getpwnam is not safe in the forked child of a threaded
// process. The ids are copied out because the entry lies in storage that a later lookup may
// overwrite.
std::optional<Nobody> FindNobody() {
    const passwd* entry = ::getpwnam("nobody");
    if (entry == nullptr) return std::nullopt;
    return Nobody{entry->pw_uid, entry->pw_gid};
}

// In a forked child, before anything else runs as `user`: only calls that
// are safe after fork.  False when the switch failed.
bool BecomeUser(ChildUser user, const Nobody& nobody) {
    switch (user) {
    case ChildUser::Same:
        return true;
    case ChildUser::Unprivileged:
        // The order matters: after setuid the process has lost the right to change its groups. The
        // first failure stops the chain.
        return ::setgroups(0, nullptr) == 0 && ::setgid(nobody.gid) == 0 &&
               ::setuid(nobody.uid) == 0;
    case ChildUser::UnprivilegedRealIdOnly:
        // The -1 leaves the effective user id as it is; the group ids are not touched.
        return ::setreuid(nobody.uid, static_cast<uid_t>(-1)) == 0;
    }
    return false;
}

Nobody RequireNobody(ChildUser user) {
    // The zeros are never applied: BecomeUser returns for Same before it reads them.
    if (user == ChildUser::Same) return Nobody{0, 0};
    const auto nobody = FindNobody();
    if (!nobody) throw std::runtime_error("there is no user nobody to run a child as");
    return *nobody;
}

// Continues after partial writes and interruptions. Any other failure ends it silently, and the
// reader notices by receiving fewer bytes.
void WriteAll(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

} // namespace

const char* WhyNotRoot() {
    if (::geteuid() != 0) return "needs root, to run a child as an unprivileged user";
    if (!FindNobody()) return "needs a user nobody to run a child as";
    return nullptr;
}
const char* WhyNoForkedChildren() { return nullptr; }
const char* WhyNoPosixFileNames() { return nullptr; }
const char* WhyNoFifos() { return nullptr; }
const char* WhyNoInterrupt() { return nullptr; }

std::uint32_t UnprivilegedUserId() {
    const auto nobody = FindNobody();
    // Without such a user the result is 4294967295, the unsigned form of -1.
    return nobody ? static_cast<std::uint32_t>(nobody->uid) : static_cast<std::uint32_t>(-1);
}

Child::Child(const std::vector<std::string>& argv, const StdFiles& files, ChildUser user) {
    std::vector<char*> args;
    // The pointers refer to the caller's strings, so argv must stay unchanged until the child has
    // started. It must hold at least the program's path, since argv[0] is what gets started.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (user == ChildUser::Same) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // These actions take place in the child, so this process keeps its own streams.
        if (files.in) posix_spawn_file_actions_addopen(&actions, 0, files.in->c_str(), O_RDONLY, 0);
        if (files.out) {
            posix_spawn_file_actions_addopen(&actions, 1, files.out->c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        if (files.err) {
            posix_spawn_file_actions_addopen(&actions, 2, files.err->c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    } else {
        // Another user: fork, connect the streams (opened as ourselves), drop
        // to the user, exec.  What fails before the exec comes back through a
        // pipe that the exec closes.
        const Nobody nobody = RequireNobody(user);
        // The strings are built before the fork because allocating memory in the forked child of a
        // threaded process may deadlock. An empty one means that the stream stays as inherited.
        const std::string in = files.in ? files.in->string() : "";
        const std::string out = files.out ? files.out->string() : "";
        const std::string err = files.err ? files.err->string() : "";
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid = ::fork();
        if (pid == 0) {
            ::close(report[0]);
            auto redirect = [](const std::string& file, int flags, int target) {
                if (file.empty()) return true;
                const int fd = ::open(file.c_str(), flags, 0644);
                return fd >= 0 && ::dup2(fd, target) >= 0 && ::close(fd) == 0;
            };
            const char* failed = nullptr;
            if (!redirect(in, O_RDONLY, 0) || !redirect(out, O_WRONLY | O_CREAT | O_TRUNC, 1) ||
                !redirect(err, O_WRONLY | O_CREAT | O_TRUNC, 2)) {
                failed = "redirecting the standard streams";
            } else if (!BecomeUser(user, nobody)) {
                failed = "switching to the user nobody";
            } else {
                ::execv(args[0], args.data());
                // Reached only when execv has failed, since it does not return on success.
                failed = "exec";
            }
            // Saved before the writes below can change errno. The report is this int followed by
            // the text without a terminator.
            const int error = errno;
            WriteAll(report[1], &error, sizeof error);
            WriteAll(report[1], failed, std::strlen(failed));
            ::_exit(127);
        }
        ::close(report[1]);
        if (pid < 0) {
            ::close(report[0]);
            throw std::runtime_error("fork failed");
        }
        // The zeroed buffer and the byte held back from read supply the terminator. The longest
        // report, an int of 4 bytes and 32 characters of text, fits easily.
        char message[128] = {};
        ssize_t got = 0, n = 0;
        // Reads up to end of file, because the child's two writes may arrive separately. End of
        // file comes when the exec closes the child's end or the child exits.
        while ((n = ::read(report[0], message + got, sizeof message - 1 - got)) > 0 ||
               (n < 0 && errno == EINTR)) {
            if (n > 0) got += n;
        }
        ::close(report[0]);
        // Any byte means that the program was not started. The child is reaped here because a
        // constructor that throws gets no destructor call to do it.
        if (got > 0) {
            int raw = 0;
            ::waitpid(pid, &raw, 0);
            int error = 0;
            std::memcpy(&error, message, sizeof error);
            throw std::runtime_error("cannot start " + argv[0] +
                                     " as another user: " + std::string(message + sizeof error) +
                                     ": " + std::strerror(error));
        }
    }
    process_.pid = pid;
    pid_ = static_cast<std::uint32_t>(pid);
    reaped_ = false;
}

int Child::Wait() {
    // A second call gives -1, not the earlier status; Exited still reports that one.
    if (reaped_) return -1;
    int raw = 0;
    while (waitpid(process_.pid, &raw, 0) < 0 && errno == EINTR) {}
    reaped_ = true;
    status_ = ExitStatus(raw);
    return status_;
}

bool Child::Exited(int* status) {
    if (!reaped_) {
        int raw = 0;
        pid_t r;
        do {
            r = waitpid(process_.pid, &raw, WNOHANG);
        } while (r < 0 && errno == EINTR);
        // With WNOHANG, 0 means that the child is still running; `*status` is then left untouched.
        if (r == 0) return false;
        reaped_ = true;
        status_ = ExitStatus(raw);
    }
    if (status != nullptr) *status = status_;
    return true;
}

void Child::WaitEnded() {
    if (reaped_) return;
    siginfo_t info;
    // WNOWAIT leaves the ended child unreaped, so reaped_ stays false and its process id cannot be
    // reused before a later call reaps it.
    while (::waitid(P_PID, static_cast<id_t>(process_.pid), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {}
}

// Waiting after the signal leaves no zombie behind. A child that had already ended by itself keeps
// its own exit status; one killed here gets 137.
void Child::Kill() {
    if (reaped_) return;
    ::kill(process_.pid, SIGKILL);
    (void)Wait();
}

// Only sends the signal: the child may handle it, and it still has to be reaped.
bool Child::Interrupt() { return !reaped_ && ::kill(process_.pid, SIGINT) == 0; }

// After the fork, parent and child have separate copies of `result`. The child's run fills its own
// copy, and the bytes travel through the pipe into the caller's.
void RunForked(void (*run)(void* body, void* result), void* body, void* result,
               std::size_t resultSize, ChildUser user) {
    const auto nobody =
        user == ChildUser::Same ? std::optional<Nobody>(Nobody{0, 0}) : FindNobody();
    if (!nobody) {
        ADD_FAILURE() << "there is no user nobody to run the child as";
        return;
    }
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (!BecomeUser(user, *nobody)) {
            static const char message[] = "the child could not switch to the user nobody\n";
            // Written straight to descriptor 2, as stdio may be in an unusable state after the
            // fork.
            WriteAll(2, message, sizeof message - 1);
            EndForkedChild(90);
        }
        run(body, result);
        WriteAll(fds[1], result, resultSize);
        EndForkedChild(0);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        ADD_FAILURE() << "fork failed";
        return;
    }
    std::size_t got = 0;
    // Reading comes before waitpid: a result larger than the pipe holds would block the child in
    // write while the parent waited for it to end. The parent has closed its own write end, so a
    // child that dies early shows as end of file instead of a hang.
    while (got < resultSize) {
        const ssize_t n = ::read(fds[0], static_cast<char*>(result) + got, resultSize - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fds[0]);
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {}
    EXPECT_EQ(ExitStatus(raw), 0) << "the child did not end normally";
    EXPECT_EQ(got, resultSize) << "the child handed no result back";
}

void LimitFileSize(std::uint64_t bytes) {
    std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The hard one stays unlimited, so RemoveFileSizeLimit can
    // raise the soft one again without privileges; SIGXFSZ remains ignored after that.
    const rlimit limit = {static_cast<rlim_t>(bytes), RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ADD_FAILURE() << "setrlimit failed";
}

void RemoveFileSizeLimit() {
    const rlimit limit = {RLIM_INFINITY, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ADD_FAILURE() << "setrlimit failed";
}

bool MakeFifo(const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

std::string EndlessFile() { return "/dev/zero"; }

long PeakChildMemoryKiB() {
    rusage usage{};
    if (::getrusage(RUSAGE_CHILDREN, &usage) != 0) return -1;
    // This is the peak of the largest single child, not a sum, and it never falls while this
    // process lives, so a later small child does not show.
    return usage.ru_maxrss;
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
    // With only descriptors 0, 1 and 2 open, the loop counts 4 entries and the result is 3.
    return count - 1; // the iterator's own descriptor
}

bool HoldsWatchWakeUp(std::uint32_t pid) {
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code linkError;
        // A descriptor may be closed between the listing and this read; the link then reads as an
        // empty path, which does not match.
        if (fs::read_symlink(it->path(), linkError).string() == "anon_inode:[eventfd]") return true;
    }
    return false;
}

} // namespace vektest
