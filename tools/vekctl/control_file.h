// The control file as vekctl reaches it: written through the record
// library, read through the watch library's read without a lock, with
// failures said in words and read-only commands that create nothing.
#pragma once

#include <cstdint>
#include <string>

#include "record/ctrl_error.h"
#include "record_json.h"
#include "vek_ctrl.h"

namespace vekctl {

// The path as given and as it may be shown (escaped: a path is input too).
struct Target {
    std::string path;
    std::string shown;
};
Target MakeTarget(const std::string& path);

// "code N, <the library's message>[: <the system's>] (NAME)", from what the
// library kept at the failing step and the reason it left for the thread
// (SystemErrorText): called right after the failed call.  Throws Interrupted
// when the step was a lock wait given up because of Ctrl-C.
std::string FailureCause();
// "<what> <path>: <FailureCause>".
std::string LibraryFailure(const std::string& what, const Target& target);

// Installs the lock-retry hook of the writes: one line when a record is
// first found locked (by a write or a read, ObserveRecord), and no more
// waiting once Ctrl-C has come.
void ReportLockWaits();

// Whether anything is at the path.
bool Exists(const std::string& path);
// What kind of thing is at the path when it is no regular file ("a
// directory", "a FIFO", ...); empty for a regular file or nothing.
std::string NotARegularFile(const std::string& path);
// The file's size, 0 when it cannot be told.
std::uintmax_t FileSize(const std::string& path);

// Read-only commands must not leave an empty file behind, which a Get on a
// missing path would do, nor wait on a FIFO or a device for a record:
// Failure unless a regular file is at the path.
void RequireRecordFile(const Target& target);

// A control file holds nothing or one record: anything else is some other
// file, whose first bytes a write would overwrite.  Failure "refusing to
// <refusing> ...; use --force to <forceDoes> its first 1752 bytes" unless
// `force`.
void RefuseOtherFile(const Target& target, std::uintmax_t size, bool force, const char* refusing,
                     const char* forceDoes);

// A control file holds exactly one record (or nothing, before its first
// write): what a command that shows or keeps the record says of any other.
// Empty for a file of 1752 bytes; otherwise "PATH holds N bytes, fewer than a
// record's 1752 ..." or "... more than a record's 1752 (not a control file?)".
std::string RecordSizeProblem(const Target& target, std::uintmax_t size);

// How one read for inspection (ObserveRecord) ended.
struct Observed {
    // The number of the record's bytes the file holds (1752: a whole
    // record), or -1 when the read failed.
    int count = -1;
    // The failure's errno: ETIMEDOUT when the record stayed locked, EINTR
    // when Ctrl-C ended the wait for it.
    int error = 0;

    bool Whole() const { return count == static_cast<int>(sizeof(CtrlRecord)); }
    // The failure, or the short file, as a library failure code: CTRL_ERR_OPEN
    // (the file could not be opened), CTRL_ERR_READ (a short file, a failed
    // read), CTRL_ERR_LOCK (it stayed locked); 0 for a whole record.
    int Code() const;
    // "code N, <what>[: <the system's reason>] (NAME)", as FailureCause says
    // a write's.  Throws Interrupted when Ctrl-C ended the wait.
    std::string Cause() const;
};

// One read for inspection, without any lock (VekCtrlWatchRead): it makes no
// transfer wait, and a file the user may only read can be looked at.  A
// transfer under way is waited for, up to the nine seconds a transfer waits
// for the lock, in slices that Ctrl-C ends; a wait longer than a moment is
// said on standard error (once, as for the writes).  `record` holds what was
// read, a short file's bytes with zeros after them.
Observed ObserveRecord(const Target& target, CtrlRecord& record);

// The record for a command that shows or keeps it (after RequireRecordFile),
// read by ObserveRecord.  A file that is not exactly one record is refused
// with NoWholeRecord, unless `partial`: then a note on standard error says
// so and the record is the file's first 1752 bytes, the bytes the file does
// not hold read as zero.
CtrlRecord ReadWholeRecord(const Target& target, bool partial);

// JSON input from a file, or from standard input for "-", read up to one byte
// past kMaxJsonInput (so /dev/zero or a huge file is refused after 64 KiB) and
// parsed; InputError when it cannot be read or parsed.
Json LoadJsonInput(const std::string& source);

// Whether a process with this id runs, as far as this user can tell:
// "no process", "running", "running (another user's process)", "not running".
std::string OwnerState(std::uint32_t pid);

} // namespace vekctl
