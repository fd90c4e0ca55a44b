#include "follow.h"

#include <algorithm>
#include <iostream>
#include <string>
#include <thread>

#include "errors.h"
#include "interrupt.h"
#include "platform/platform.h"
#include "vek_ctrl_watch.h"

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
            if (TryRead(target, now)) {
                lastFailure = 0;
                known = now.sequence;
                if (everRead != nullptr) *everRead = true;
                if (seen(now)) return FollowEnd::Done;
            } else if (InterruptRequested()) {
                return FollowEnd::Interrupted;
            } else if (vek::LastCtrlError() == vek::CTRL_ERR_OPEN) {
                throw Failure(LibraryFailure("cannot read", target));
            } else {
                failed = true;
                const std::string message = LibraryFailure("cannot read", target);
                if (vek::LastCtrlError() != lastFailure) {
                    lastFailure = vek::LastCtrlError();
                    std::cerr << "vekctl: " << command << ": " << message << "; still trying\n";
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

} // namespace vekctl
