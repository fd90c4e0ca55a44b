// What the observer's read (VekCtrlWatchRead) needs from the system.
// src/watch/record_read.cpp holds the logic, written once;
// src/watch/record_read_linux.cpp and record_read_win32.cpp are the only
// files of it that differ between systems.
#pragma once

#include <cstdint>

namespace vek::watch::reading {

constexpr int kRecordBytes = 1752; // CTRL_RECORD_SIZE

// One read's hold on the file, kept on the caller's stack.  The system's
// handles are kept as integers: a descriptor on Linux, a HANDLE on Windows.
struct Source {
    const char* path = nullptr;
    std::intptr_t file = -1;     // opened for reading only
    std::intptr_t closes = -1;   // Linux: what wakes at a close, once set up (-1: none)
    bool watchTried = false;     // the set-up of `closes` was tried (it is tried once)
    bool readsPassLocks = false; // Windows: Wine, whose reads a lock does not refuse
};

// Opens the existing file at `path` for reading only, sharing it with every
// other handle.  False with the last error set: the system's own, or EINVAL /
// ERROR_INVALID_PARAMETER for what is not a regular file.
bool Open(Source& source, const char* path);

// Closes everything `source` holds.  Keeps the last error as it was.
void Close(Source& source);

enum class LockState {
    Free,   // no transfer holds the record's lock (or the system cannot be asked)
    Held,   // a transfer is under way
    Failed, // the last error says why
};
// Asks, without taking or waiting for any lock, whether another descriptor
// holds a lock on any of the record's bytes.  Windows has no such question:
// there it answers Free, and the read itself is refused while the lock is
// held.
LockState QueryLock(Source& source);

enum class ReadState {
    Ok,     // `count` bytes read, 0 .. kRecordBytes
    Locked, // the system refused the read: a transfer holds the lock (Windows)
    Failed, // the last error says why
};
// One read request of the record's bytes from offset 0.
ReadState ReadRecord(Source& source, unsigned char (&bytes)[kRecordBytes], int& count);

// Between the two reads of an attempt: under Wine, whose reads pass a
// transfer's lock, a writer is given a moment to finish its write (a
// millisecond; only the processor, when `busy`: an earlier attempt's reads
// differed, a writer is at work, and two reads a millisecond apart would
// never agree); elsewhere nothing.
void GiveWriterAMoment(Source& source, bool busy);

// Sets up, once, a wake-up at the close of any descriptor of the file: a
// transfer closes right after its unlock.  True when it is set up now (the
// caller then looks once more before it waits: a close before the set-up is
// seen by that look), false when it was tried before or cannot be had.
bool WatchCloses(Source& source);
// Whether a close ends Sleep (WatchCloses succeeded).
bool ClosesWake(const Source& source);

// Sleeps `milliseconds` (> 0), or until a close when ClosesWake; 0 offers
// the processor to other threads and returns.  A signal ends it early.
// False on failure, with the last error set.
bool Sleep(Source& source, int milliseconds);

// A monotonic clock in milliseconds.
std::int64_t NowMilliseconds();

// The last error, as the platform's programs read it (errno / GetLastError()).
int LastError();
void SetLastError(int error);

// The platform's codes for the failures the read reports itself.
enum class Failure { InvalidArgument, TimedOut };
int FailureCode(Failure failure);

// The errno value nearest to a failure's last error, for a program that
// describes it with strerror (vekctl): the value itself on Linux; on Windows
// ENOENT, EACCES, EINVAL, ETIMEDOUT, ENOMEM, EMFILE, ENAMETOOLONG for the
// errors that mean them, EIO for any other.
int ErrnoOf(int lastError);

} // namespace vek::watch::reading
