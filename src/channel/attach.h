// Client attach: placing the control file next to the host's executable,
// refusing while a previous client still runs, and writing the fresh record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "record/ctrl_file.h"
#include "vek_ctrl.h"

namespace vek {

constexpr std::size_t kCtrlFilePathSize = 256;
constexpr std::size_t kExecutablePathSize = 1024;

// The client handle: the control-file path of the last attach in this process.
extern char g_ctrlFilePath[kCtrlFilePathSize];

// Pure path rule: from the executable's full path to the control-file path.
// The directory is the path up to the last `rule.cut`; "vek_ctrl.tmp" is
// appended after at most one separator, the kind being the directory's
// right-most separator byte ('/' when it has none).  Separators are '/' and
// `rule.cut`: with the POSIX rule a backslash is part of a file name.
// Returns false, leaving `out` an empty string, when the path holds no
// `rule.cut` or the result does not fit `outSize` bytes with its NUL.
bool BuildCtrlFilePath(const char* executablePath, const platform::PathRule& rule, char* out,
                       std::size_t outSize);

// Fills `record` as a client's initial record naming `ownerPid`: every byte
// zero except ownerPid and the nine '*' of starMark.  sequence is left 0 for
// the write to stamp.
void BuildInitialRecord(CtrlRecord* record, std::uint32_t ownerPid);

// Whether a new client may take over the control file at `path`, by the rule
// attach follows; vekctl init asks the same.
enum class TakeOver {
    NoFile,     // nothing at the path: there was no previous client
    NoRecord,   // the file holds less than a record: it never named an owner
    OwnerGone,  // the record names no running process
    OwnerAlive, // the recorded owner runs (CTRL_ERR_OWNER_ALIVE recorded)
    Unreadable, // open, lock or read failed: the owner is unknown (code recorded)
};

// Reads the previous record into `previous` with `access` and decides.  When
// a whole record was read (OwnerGone, OwnerAlive) g_lastSequence takes over
// its sequence, so that a record written next continues the file's numbering.
TakeOver DecideTakeOver(const char* path, CtrlRecord* previous, CtrlAccess access);

// Builds g_ctrlFilePath and checks the previous owner.  Returns g_ctrlFilePath
// when the file may be taken over, nullptr otherwise.
const char* ResolveCtrlFilePath();

// Attaches the calling process as the client.  Returns g_ctrlFilePath or nullptr.
const char* InitClient();

} // namespace vek
