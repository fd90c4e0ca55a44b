// The control file as vekctl reaches it: through the record library, with
// failures said in words and read-only commands that create nothing.
#pragma once

#include <cstdint>
#include <string>

#include "channel/exchange.h"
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

// Installs the lock-retry hook: one line when a record is first found
// locked, and no more waiting once Ctrl-C has come.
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

// The record for a command that shows or keeps it, read within one shared
// lock (after RequireRecordFile).  A file that is not exactly one record is
// refused with NoWholeRecord, unless `partial`: then a note on standard error
// says so and the record is the file's first 1752 bytes, the bytes the file
// does not hold read as zero.
CtrlRecord ReadWholeRecord(const Target& target, bool partial);

// One read for inspection: read-only with a shared lock, so that a file the
// user may only read can be looked at.  False with the failure kept by the
// library.
bool TryRead(const Target& target, CtrlRecord& record, vek::LoadOutcome* outcome = nullptr);
// RequireRecordFile, then TryRead; Failure when it fails.
CtrlRecord ReadRecord(const Target& target);

// JSON input from a file, or from standard input for "-", read up to one byte
// past kMaxJsonInput (so /dev/zero or a huge file is refused after 64 KiB) and
// parsed; InputError when it cannot be read or parsed.
Json LoadJsonInput(const std::string& source);

// Whether a process with this id runs, as far as this user can tell:
// "no process", "running", "running (another user's process)", "not running".
std::string OwnerState(std::uint32_t pid);

} // namespace vekctl
