// What the watch needs from the system.  src/watch/watch.cpp holds the logic,
// written once; src/watch/watch_linux.cpp and watch_win32.cpp are the only
// files that differ between systems.
#pragma once

#include <cstdint>

namespace vek::watch::platform {

// Everything a watch holds on one system: the notification, the wake-up that
// Cancel uses, the file's identity.  Defined by each platform file.
struct Watcher;

// Opens a watch on the existing file at `path`, opened for reading only and
// without waiting for a writer (a FIFO's open would).  What is not a regular
// file is refused.  With `mayBeMissing` a path that names nothing yet is taken
// as long as its directory exists: the looks then wait for the file to appear
// (FileState::Missing) and take the first regular file there for the watched
// one.  When no notification can be set up it still succeeds, in the
// fall-back mode (see Notifying).  nullptr on failure, with the system's
// reason left as the last error.
Watcher* Open(const char* path, bool mayBeMissing);

// Frees everything.  Keeps the last error as it was.
void Close(Watcher* watcher);

// True when changes are notified; false in the fall-back mode, where the
// caller has to look at the file often.
bool Notifying(const Watcher* watcher);

// Drops the notifications received so far.  Called before each look at the
// file: a change after this ends the next Sleep at once, so no change between
// the look and the sleep is missed.  Asks for a wake-up at the close of
// every descriptor too when `closesToo` (used while a transfer holds the lock:
// the close that follows its unlock is the moment to look again).
// False on failure, with the last error set.
bool Rearm(Watcher* watcher, bool closesToo);

// False in a child made by fork(): the watch's descriptors are then shared
// with the parent's watch, whose notifications the child would take.
bool OpenedByThisProcess(const Watcher* watcher);

enum class FileState {
    Same,    // the path still names the watched file
    Missing, // a watch opened on a file that may be missing: still none there
    Gone,    // removed, or replaced by another file (or the directory of a
             // missing file removed)
    Failed,  // the check itself failed; the last error says why
};
FileState CheckFile(Watcher* watcher);

// The next CheckFile follows the path to the file again even where the
// notifications tell of no change: the look once a period, for what no event
// marks (a directory above the file replaced).
void CheckPathAtNextLook(Watcher* watcher);

// The record's `sequence` field as the file holds it: four bytes,
// little-endian (watch.cpp decodes them).
using SequenceBytes = unsigned char[4];

enum class ReadResult {
    Ok,     // the field's bytes were read
    Short,  // the file is too short to hold a whole record
    Locked, // the system refused the read: a transfer holds the lock (Windows)
    Failed, // the last error says why
};
ReadResult ReadSequence(Watcher* watcher, SequenceBytes& field);

enum class LockState {
    Free,   // no descriptor holds a lock on any of the record's bytes
    Held,   // a transfer is under way
    Failed, // the last error says why
};
// Tells, without taking or waiting for any lock, whether a transfer holds the
// record's lock.
LockState RecordLock(Watcher* watcher);

enum class Woken {
    Notified, // a change was notified (or may have been)
    TimedOut,
    Wake,   // Wake was called
    Ended,  // the followed process has ended (see FollowProcess)
    Failed, // the last error says why
};
// How long to sleep while a transfer holds the lock before looking again,
// after `lockedLooks` looks in a row (1 for the first) found it held: when the
// system notifies the end of a transfer (Linux: the close), and when it does
// not (Windows: nothing marks an unlock, and the waiter backs off).
int LockedLookPeriodMs(const Watcher* watcher, int lockedLooks);

// True when a Sleep armed with Rearm(watcher, true) ends at the close of any
// descriptor of the file, a reader's too (Linux with notifications).  A
// waiter that finds a transfer under way then arms for the closes and looks
// once more before it sleeps.
bool ClosesWake(const Watcher* watcher);

// Sleeps until a notification, Wake, the end of the followed process (when
// `process`) or `milliseconds` (>= 0) have passed on the monotonic clock.  A
// signal that interrupts the sleep neither ends nor lengthens it.
Woken Sleep(Watcher* watcher, int milliseconds, bool process);

enum class Following {
    ByHandle,   // the process itself is held: its end ends a Sleep
    ById,       // no handle to be had: the caller probes the id
    NotRunning, // the system knows no such process
};
// Follows process `pid` (not 0) in place of any followed before: a pidfd, a
// process handle.  Whether it runs at all the caller asks the owner rule.
Following FollowProcess(Watcher* watcher, std::uint32_t pid);
// Lets the followed process go (nothing when none is followed).
void StopFollowing(Watcher* watcher);

// Ends the Sleep in progress, or the next one, at once.  Safe from a signal
// handler and from any thread: one write to an eventfd / one SetEvent.
void Wake(Watcher* watcher);

// Consumes the wake-up of Wake, once the cancel it stood for is taken.
void ClearWake(Watcher* watcher);

// A monotonic clock in milliseconds.
std::int64_t NowMilliseconds();

// The last error, as the platform's programs read it (errno / GetLastError()).
int LastError();
void SetLastError(int error);

// The platform's codes for the failures the watch reports itself.
// (Each platform file's FailureCode maps them, in this order, through a table.)
enum class Failure { Cancelled, Gone, InvalidArgument, NoMemory, NotRunning, OtherProcess };
int FailureCode(Failure failure);

} // namespace vek::watch::platform
