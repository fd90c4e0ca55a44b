#include "channel/attach.h"

#include <cstring>

#include "channel/exchange.h"
#include "record/ctrl_file.h"

namespace vek {

char g_ctrlFilePath[kCtrlFilePathSize];

namespace {
// A slash separates directories everywhere; a backslash only where it is the
// cutting separator too (Windows).  On POSIX a backslash is an ordinary byte
// of a file name, and taking it for a separator would put the control file
// beside the executable's directory instead of inside it.
bool IsSeparator(char c, const platform::PathRule& rule) { return c == '/' || c == rule.cut; }
} // namespace

bool BuildCtrlFilePath(const char* executablePath, const platform::PathRule& rule, char* out,
                       std::size_t outSize) {
    if (outSize == 0) return false;
    out[0] = '\0';
    if (executablePath == nullptr) return false;

    const char* cut = std::strrchr(executablePath, rule.cut);
    if (cut == nullptr) return false;
    std::size_t dirLength = static_cast<std::size_t>(cut - executablePath);
    if (dirLength == 0 && rule.rootKeepsSeparator) dirLength = 1; // "/host" lives in "/"

    // Right-most separator within the directory.
    const char* dir = executablePath;
    char separator = '\0';
    bool endsInSeparator = false;
    if (dirLength > 0) {
        for (std::size_t i = dirLength; i-- > 0;) {
            if (IsSeparator(dir[i], rule)) {
                separator = dir[i];
                endsInSeparator = (i == dirLength - 1);
                break;
            }
        }
    }

    const std::size_t nameLength = sizeof(kCtrlFileName) - 1;
    std::size_t separatorLength = 1;
    if (dirLength == 0 || endsInSeparator) {
        separatorLength = 0;
    } else if (separator == '\0') {
        separator = '/';
    }
    const std::size_t total = dirLength + separatorLength + nameLength;
    if (total + 1 > outSize) return false;

    std::memcpy(out, dir, dirLength);
    if (separatorLength != 0) out[dirLength] = separator;
    std::memcpy(out + dirLength + separatorLength, kCtrlFileName, nameLength + 1);
    return true;
}

void BuildInitialRecord(CtrlRecord* record, std::uint32_t ownerPid) {
    std::memset(record, 0, sizeof *record);
    record->ownerPid = ownerPid;
    std::memset(record->starMark, '*', sizeof record->starMark);
}

TakeOver DecideTakeOver(const char* path, CtrlRecord* previous, CtrlAccess access) {
    if (platform::CheckReadWriteAccess(path) == platform::AccessResult::Missing) {
        return TakeOver::NoFile;
    }
    LoadOutcome outcome = LoadOutcome::NotOpened;
    if (LoadCtrlRecord(path, previous, &outcome, access) != 0) {
        // A file shorter than a record never had an owner written into it:
        // there is nobody to probe, and the file is taken over.  When the
        // record could not be read at all (open, lock or read failed, code
        // recorded) the owner is unknown, and the caller refuses rather than
        // overwrite a record that may name a running client.
        return outcome == LoadOutcome::Short ? TakeOver::NoRecord : TakeOver::Unreadable;
    }
    g_lastSequence.store(previous->sequence, std::memory_order_relaxed);
    if (platform::ProcessIsRunning(previous->ownerPid)) {
        RecordCtrlFailure(CTRL_ERR_OWNER_ALIVE);
        return TakeOver::OwnerAlive;
    }
    return TakeOver::OwnerGone;
}

const char* ResolveCtrlFilePath() {
    // Neither failure records a code: the host finds the reason alone.
    char executable[kExecutablePathSize];
    if (!platform::ExecutablePath(executable, sizeof executable)) {
        const SystemError reason = platform::LastSystemReason();
        ReportUncodedFailure(reason.hostError != 0 ? reason
                                                   : LibraryError(LibraryReason::PATH_TOO_LONG));
        g_ctrlFilePath[0] = '\0';
        return nullptr;
    }
    if (!BuildCtrlFilePath(executable, platform::kExecutablePathRule, g_ctrlFilePath,
                           sizeof g_ctrlFilePath)) {
        ReportUncodedFailure(LibraryError(LibraryReason::PATH_TOO_LONG));
        g_ctrlFilePath[0] = '\0';
        return nullptr;
    }

    CtrlRecord previous;
    switch (DecideTakeOver(g_ctrlFilePath, &previous, CtrlAccess::Update)) {
    case TakeOver::NoFile:
    case TakeOver::NoRecord:
    case TakeOver::OwnerGone:
        return g_ctrlFilePath;
    case TakeOver::OwnerAlive:
    case TakeOver::Unreadable:
        break;
    }
    return nullptr;
}

const char* InitClient() {
    if (ResolveCtrlFilePath() == nullptr) return nullptr;
    CtrlRecord record;
    BuildInitialRecord(&record, platform::CurrentProcessId());
    if (PutCtrlRecord(g_ctrlFilePath, &record) != 0) return nullptr;
    if (GetCtrlRecord(g_ctrlFilePath, &record) != 0) return nullptr;
    return g_ctrlFilePath;
}

} // namespace vek
