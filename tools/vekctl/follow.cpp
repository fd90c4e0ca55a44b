#include "follow.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "errors.h"
#include "interrupt.h"
#include "platform/platform.h"
#include "text.h"
#include "vek_ctrl_watch.h"

#if defined(__linux__)
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#endif

namespace vekctl {

namespace {

// Interruptible pause, while reading fails.
void Pause(Milliseconds length) {
    const auto end = Clock::now() + length;
    while (!InterruptRequested()) {
        const auto now = Clock::now();
        if (now >= end) break;
        std::this_thread::sleep_for(std::min<Clock::duration>(end - now, Milliseconds(20)));
    }
}

// A watch on the control file (vek_ctrl_watch.h): it sleeps until another
// process has written the record, never locking or writing it itself, and
// Ctrl-C cancels it.
class FileWatch {
public:
    explicit FileWatch(const Target& target) : target_(target) { Open(); }
    ~FileWatch() { Close(); }
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    enum class Woken { Changed, TimedOut, Interrupted };

    // Sleeps until the record's sequence differs from `seen` and no transfer
    // holds its lock, until `limit` passes, or until Ctrl-C.  A file replaced
    // by another is followed (Changed: the new file is to be read); a file
    // removed ends the command.
    Woken Wait(std::int32_t seen, Milliseconds limit) {
        if (InterruptRequested()) return Woken::Interrupted;
        const int result = VekCtrlWatchWait(watch_, seen, static_cast<int>(limit.count()));
        if (result >= 0) {
            reopened_ = false;
            return result == 1 ? Woken::Changed : Woken::TimedOut;
        }
        if (InterruptRequested()) return Woken::Interrupted;
        const std::uint32_t error = vek::platform::ThreadError();
        if (!Exists(target_.path))
            throw Failure("the control file at " + target_.shown + " is gone");
        // Another file at the path now, or a failure: a new watch, once.
        if (reopened_) {
            throw Failure("cannot watch " + target_.shown + ": system error " +
                          std::to_string(error));
        }
        Close();
        Open();
        reopened_ = true;
        return Woken::Changed;
    }

private:
    void Open() {
        watch_ = VekCtrlWatchOpen(target_.path.c_str());
        if (watch_ == nullptr) {
            const std::uint32_t error = vek::platform::ThreadError();
            if (!Exists(target_.path))
                throw Failure("the control file at " + target_.shown + " is gone");
            throw Failure("cannot watch " + target_.shown + ": system error " +
                          std::to_string(error));
        }
        // A Ctrl-C from here on cancels the wait; one before is seen by
        // InterruptRequested().
        CancelOnInterrupt(watch_);
    }
    void Close() {
        CancelOnInterrupt(nullptr);
        VekCtrlWatchClose(watch_);
        watch_ = nullptr;
    }

    const Target& target_;
    VekCtrlWatch* watch_ = nullptr;
    bool reopened_ = false;
};

} // namespace

FollowEnd Follow(const Target& target, const char* command, Milliseconds interval, bool readAtOnce,
                 std::int32_t known, std::optional<Clock::time_point> deadline,
                 const std::function<bool(const CtrlRecord&)>& seen, bool* everRead) {
    // The watch compares sequences: a write between the last read and the
    // watch's start still wakes it at once.
    FileWatch watch(target);
    std::int32_t lastFailure = 0;
    bool read = readAtOnce;
    for (;;) {
        if (InterruptRequested()) return FollowEnd::Interrupted;
        bool failed = false;
        if (read) {
            if (!Exists(target.path))
                throw Failure("the control file at " + target.shown + " is gone");
            CtrlRecord now;
            const Observed read = ObserveRecord(target, now);
            if (read.Whole()) {
                lastFailure = 0;
                known = now.sequence;
                if (everRead != nullptr) *everRead = true;
                if (seen(now)) return FollowEnd::Done;
            } else if (InterruptRequested()) {
                return FollowEnd::Interrupted;
            } else if (read.Code() == vek::CTRL_ERR_OPEN) {
                throw Failure("cannot read " + target.shown + ": " + read.Cause());
            } else {
                failed = true;
                if (read.Code() != lastFailure) {
                    lastFailure = read.Code();
                    std::cerr << "vekctl: " << command << ": cannot read " << target.shown << ": "
                              << read.Cause() << "; still trying\n";
                }
            }
        }
        Milliseconds limit = interval;
        if (deadline) {
            const auto left = std::chrono::duration_cast<Milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) return FollowEnd::TimedOut;
            limit = std::min(limit, left);
        }
        if (failed) {
            // The read is tried again, whatever the watch would say.
            Pause(limit);
            continue;
        }
        switch (watch.Wait(known, limit)) {
        case FileWatch::Woken::Changed:
            read = true;
            break;
        case FileWatch::Woken::TimedOut:
            // The watch has just looked: nothing new.
            read = false;
            break;
        case FileWatch::Woken::Interrupted:
            return FollowEnd::Interrupted;
        }
    }
}

namespace {

// The directory a path names its file in ("." for a bare name).
std::filesystem::path DirectoryOf(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

#if defined(__linux__)
// Notification of names appearing in one directory.  Not ready (the caller
// looks instead) when inotify can be had for none.
class DirectoryWatch {
public:
    explicit DirectoryWatch(const std::filesystem::path& directory) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0 &&
            inotify_add_watch(fd_, directory.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~DirectoryWatch() {
        if (fd_ >= 0) close(fd_);
    }
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;

    bool ready() const { return fd_ >= 0; }

    // Sleeps until a name appears, `limit` passes or Ctrl-C comes.  SIGINT is
    // held back from the check of the flag to the sleep, so that one arriving
    // in between ends the sleep rather than going unseen.
    void Sleep(Milliseconds limit) {
        sigset_t interrupt, previous;
        sigemptyset(&interrupt);
        sigaddset(&interrupt, SIGINT);
        pthread_sigmask(SIG_BLOCK, &interrupt, &previous);
        if (!InterruptRequested()) {
            pollfd p{fd_, POLLIN, 0};
            timespec span{static_cast<time_t>(limit.count() / 1000),
                          static_cast<long>(limit.count() % 1000) * 1000000L};
            ppoll(&p, 1, &span, &previous);
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        char events[4096];
        while (read(fd_, events, sizeof events) > 0) {}
    }

private:
    int fd_ = -1;
};
#else
// No notification here: the caller looks.
class DirectoryWatch {
public:
    explicit DirectoryWatch(const std::filesystem::path&) {}
    bool ready() const { return false; }
    void Sleep(Milliseconds) {}
};
#endif

constexpr Milliseconds kLookPeriod{100};

} // namespace

FollowEnd WaitForPath(const Target& target, Milliseconds interval,
                      std::optional<Clock::time_point> deadline) {
    const std::filesystem::path directory = DirectoryOf(target.path);
    std::error_code ec;
    if (!std::filesystem::is_directory(directory, ec)) {
        throw Failure("cannot wait for " + target.shown + ": no directory " +
                      Printable(directory.string()));
    }
    // Watched before the first look: a file made in between still wakes it.
    DirectoryWatch watch(directory);
    for (;;) {
        if (Exists(target.path)) return FollowEnd::Done;
        if (InterruptRequested()) return FollowEnd::Interrupted;
        Milliseconds limit = watch.ready() ? interval : std::min(interval, kLookPeriod);
        if (deadline) {
            const auto left = std::chrono::duration_cast<Milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) return FollowEnd::TimedOut;
            limit = std::min(limit, left);
        }
        if (watch.ready()) {
            watch.Sleep(limit);
        } else {
            Pause(limit);
        }
    }
}

} // namespace vekctl
