// VekCtrlWatchRead: the record read without any lock, for observers, written
// once over the small system interface of record_read.h.
//
// A transfer of the record library holds the record's exclusive lock from
// before its read to after its write, so a read that overlaps no lock span
// overlaps no write.  An observer may not take that lock (a transfer meeting
// it would pay a 1000 ms pause), so it asks instead.  One attempt is: ask
// whether the lock is held, read, ask again, read again.  It is accepted when
// neither question found the lock held and both reads agree.  A write that
// overlapped the first read had its whole lock span between the two
// questions, so it was over before the second read, which then holds its
// record whole and differs from the torn first; a transfer still under way
// at the second question is seen by it.  Windows cannot be asked about a
// lock: there the system refuses a read of a locked range, and that refusal
// is the answer.
//
// A lock found held is looked at again at once, then after 1 ms; held
// longer, it is waited for: on Linux until the next close of any descriptor
// of the file (the transfer closes right after its unlock), looked at once a
// second besides; where that cannot be had, and on Windows, with looks 2, 4
// ... up to every 50 ms.  Two reads that differ with the lock free saw a
// whole transfer come and go between them: the attempt is made again at
// once, then with the same back-off.
#include "vek_ctrl_watch.h"

#include <algorithm>
#include <cstring>

#include "common/branch_marks.h"
#include "common/fault_plan.h"
#include "vek_ctrl.h"
#include "watch/record_read.h"

namespace sys = vek::watch::reading;

static_assert(sys::kRecordBytes == CTRL_RECORD_SIZE);

namespace {

// While a close wakes the reader: the look for a holder that unlocked and
// kept its descriptor (no transfer of the record library does).
constexpr int kClosePeriodMs = 1000;
constexpr int kLongestBackOffMs = 50;
// A transfer holds the lock for some microseconds: a lock found held is
// looked at again at once (after the processor was offered to others), then
// after 1 ms, before the wake-up at a close is set up, which costs more
// (closing an inotify instance waits for the kernel's grace period, some
// milliseconds).
constexpr int kLooksBeforeTheWakeUp = 2;

// Before the look after `waits` looks that found the record locked (or two
// reads that differ): 0 ms (a yield), then 1, 2, 4 ... up to 50 ms.
int BackOffMs(int waits) {
    if (waits <= 1) return 0;
    int period = 1;
    for (int wait = 2; wait < waits && period < kLongestBackOffMs; ++wait) period *= 2;
    return std::min(period, kLongestBackOffMs);
}

int Fail(sys::Failure failure) {
    sys::SetLastError(sys::FailureCode(failure));
    return -1;
}

enum class Attempt {
    Whole,  // both reads agree, the lock free throughout
    Held,   // a transfer holds the lock
    Differ, // the lock free, but the reads differ: a transfer came between
    Failed, // the last error says why
};

using Bytes = unsigned char[sys::kRecordBytes];

// `busy`: an earlier attempt's reads differed.
Attempt ReadTwice(sys::Source& source, Bytes& first, Bytes& second, int& count, bool busy) {
    VEK_FAULT_COUNT(ReadAttempt);
    int firstCount = 0;
    int secondCount = 0;
    for (int read = 0; read < 2; ++read) {
        switch (sys::QueryLock(source)) { // VEK_NEVER: a value outside the enum
        case sys::LockState::Free:
            break;
        case sys::LockState::Held:
            return Attempt::Held;
        case sys::LockState::Failed:
            return Attempt::Failed;
        }
        if (read == 1) sys::GiveWriterAMoment(source, busy);
        switch (sys::ReadRecord(source, read == 0 ? first : second,
                                read == 0 ? firstCount : secondCount)) { // VEK_NEVER: as above
        case sys::ReadState::Ok:
            break;
        case sys::ReadState::Locked:
            return Attempt::Held;
        case sys::ReadState::Failed:
            return Attempt::Failed;
        }
    }
    // Reads of different lengths: a file truncated or grown between them,
    // which no transfer of the library does (it writes the record whole).
    if (VEK_UNTESTED_HERE(firstCount != secondCount) ||
        std::memcmp(first, second, static_cast<std::size_t>(firstCount)) != 0)
        return Attempt::Differ;
    count = firstCount;
    return Attempt::Whole;
}

// The loop of attempts on the open file, up to the deadline.
int ReadFrom(sys::Source& source, CtrlRecord* record, int timeoutMs) {
    const bool limited = timeoutMs >= 0;
    const std::int64_t deadline = limited ? sys::NowMilliseconds() + timeoutMs : 0;
    Bytes first;
    Bytes second;
    int waits = 0;            // looks so far that found no whole record, for the back-off
    bool differedNow = false; // the last attempt found two reads that differ
    bool differed = false;    // an attempt did
    for (;;) {
        int count = 0;
        int sleepMs = 0;
        switch (ReadTwice(source, first, second, count,
                          differed)) { // VEK_NEVER: a value outside the enum
        case Attempt::Whole:
            std::memcpy(record, first, static_cast<std::size_t>(count));
            std::memset(reinterpret_cast<unsigned char*>(record) + count, 0,
                        sizeof(CtrlRecord) - static_cast<std::size_t>(count));
            return count;
        case Attempt::Failed:
            return -1;
        case Attempt::Differ:
            differed = true;
            // The transfer that came between is over: once more at once.
            if (!differedNow) {
                differedNow = true;
                continue;
            }
            sleepMs = BackOffMs(++waits);
            break;
        case Attempt::Held:
            differedNow = false;
            if (limited && deadline - sys::NowMilliseconds() <= 0)
                return Fail(sys::Failure::TimedOut);
            ++waits;
            // Set up now: looked at once more, so that a holder that closed
            // before the set-up is not waited for.
            if (waits > kLooksBeforeTheWakeUp && sys::WatchCloses(source)) continue;
            sleepMs = sys::ClosesWake(source) ? kClosePeriodMs : BackOffMs(waits);
            break;
        }
        if (limited) {
            const std::int64_t left = deadline - sys::NowMilliseconds();
            // The deadline passing since the check above: a race.
            if (VEK_UNTESTED_HERE(left <= 0)) return Fail(sys::Failure::TimedOut);
            sleepMs = static_cast<int>(std::min<std::int64_t>(left, sleepMs));
        }
        if (!sys::Sleep(source, sleepMs)) return -1;
    }
}

} // namespace

extern "C" {

VEK_CTRL_WATCH_API int VEK_CTRL_WATCH_CALL VekCtrlWatchRead(const char* handle,
                                                            struct CtrlRecord* record,
                                                            int timeoutMs) {
    if (handle == nullptr || record == nullptr) return Fail(sys::Failure::InvalidArgument);
    // A read that succeeds leaves the caller's error as it was, whatever the
    // calls on the way (a wake-up that could not be had, a signal) left.
    const int callersError = sys::LastError();
    sys::Source source;
    if (!sys::Open(source, handle)) return -1;
    const int result = ReadFrom(source, record, timeoutMs);
    sys::Close(source);
    if (result >= 0) sys::SetLastError(callersError);
    return result;
}

} // extern "C"
