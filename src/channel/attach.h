// Client attach: placing the control file next to the host's executable,
// refusing while a previous client still runs, and writing the fresh record,
// the last two within one lock span.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "record/ctrl_file.h"
#include "vek_ctrl.h"

namespace vek {

constexpr std::size_t kCtrlFilePathSize = 256;
constexpr std::size_t kExecutablePathSize = 1024;

// The client handle: the control-file path beside the executable, filled by
// the first attach that finds it and constant from then on (empty before).
extern char g_ctrlFilePath[kCtrlFilePathSize];

// Pure path rule: from the executable's full path to the control-file path.
// The directory is the path up to the last `rule.cut`; "vek_ctrl.tmp" is
// appended after at most one separator, the kind being the directory's
// right-most separator byte ('/' when it has none).  Separators are '/' and
// `rule.cut`: with the POSIX rule a backslash is part of a file name.  The
// second byte of a double-byte character (`rule.leadByte`) is no separator.
// Returns false, leaving `out` an empty string, when the path holds no
// `rule.cut` or the result does not fit `outSize` bytes with its NUL.
bool BuildCtrlFilePath(const char* executablePath, const platform::PathRule& rule, char* out,
                       std::size_t outSize);

// Fills `record` as a client's initial record naming `ownerPid`: every byte
// zero except ownerPid and the nine '*' of starMark.  sequence is left 0 for
// the write to stamp.
void BuildInitialRecord(CtrlRecord* record, std::uint32_t ownerPid);

// True once this process has written a client's record naming itself.  Until
// then a record naming this process's own id was left by an ended process
// whose id has come round again; from then on it is this process's own.
extern std::atomic<bool> g_attached;

// What attach found in the control file.
enum class TakeOver {
    NoRecord,   // missing, or shorter than a record: it never named an owner
    OwnerGone,  // the record names no running process (or this process's own
                // id, before this process attached)
    OwnerAlive, // the recorded owner runs
    Unreadable, // open, lock or read failed: the owner is unknown (code recorded)
};

// A client's attach as one locked step, shared by the host's attach and
// vekctl init: opens the file at `path` for update (creating it when
// missing), locks the record, reads it, decides, writes the initial record
// naming `ownerPid` and unlocks.  Nothing can come between the decision and
// the write, so of two attaches at once the second sees the first's record.
//
// A whole record read hands its sequence on to g_lastSequence (so that the
// record written next continues the file's numbering); the new record is then
// stamped one above it.  The record is written when the file holds no record,
// when its owner is gone, and when `force` even while the owner runs.
// Otherwise nothing is written: -1, with CTRL_ERR_OWNER_ALIVE recorded when
// the owner runs, or the code of the step that failed.
//
// Returns 0 once the initial record is written; `written` then holds it.
// `found` (always set) tells what was found; `previous`, when given, receives
// the record read when `found` is OwnerGone or OwnerAlive and is left alone
// otherwise.
int AttachRecord(const char* path, std::uint32_t ownerPid, bool force, CtrlRecord* written,
                 TakeOver* found, CtrlRecord* previous = nullptr);

// Builds the control-file path beside the running executable into `out`
// (kCtrlFilePathSize bytes).  False, with the host's reason set and no code
// recorded, when the executable's path cannot be found or the result does not
// fit.
bool ResolveCtrlFilePath(char* out);

// Attaches the calling process as the client.  Returns g_ctrlFilePath or
// nullptr.  The buffer is filled at the first call that finds the path and is
// never written again: a handle another thread holds never changes under it.
const char* InitClient();

} // namespace vek
