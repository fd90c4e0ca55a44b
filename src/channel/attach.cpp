#include "channel/attach.h"

#include <cstring>

#include "channel/exchange.h"
#include "common/branch_marks.h"
#include "common/process_state.h"
#include "record/ctrl_file.h"

namespace vek {

char g_ctrlFilePath[kCtrlFilePathSize];

namespace {
// A slash separates directories everywhere; a backslash only where it is the
// cutting separator too (Windows).  On POSIX a backslash is an ordinary byte
// of a file name, and taking it for a separator would put the control file
// beside the executable's directory instead of inside it.
bool IsSeparator(char c, const platform::PathRule& rule) { return c == '/' || c == rule.cut; }

// The number of bytes of the character that starts at `p`: the second byte
// of a double-byte character is never a separator, so the path is read from
// its start.  A lead byte with nothing after it stands alone.
std::size_t CharacterLength(const char* p, const platform::PathRule& rule) {
    if (rule.leadByte != nullptr && rule.leadByte(static_cast<unsigned char>(*p)) && p[1] != '\0')
        return 2;
    return 1;
}
} // namespace

bool BuildCtrlFilePath(const char* executablePath, const platform::PathRule& rule, char* out,
                       std::size_t outSize) {
    if (outSize == 0) return false;
    out[0] = '\0';
    if (executablePath == nullptr) return false;

    // The last cutting separator, read from the start.
    const char* cut = nullptr;
    for (const char* p = executablePath; *p != '\0'; p += CharacterLength(p, rule)) {
        if (*p == rule.cut) cut = p;
    }
    if (cut == nullptr) return false;
    std::size_t dirLength = static_cast<std::size_t>(cut - executablePath);
    if (dirLength == 0 && rule.rootKeepsSeparator) dirLength = 1; // "/host" lives in "/"

    // Right-most separator within the directory.
    const char* dir = executablePath;
    char separator = '\0';
    bool endsInSeparator = false;
    for (std::size_t i = 0; i < dirLength; i += CharacterLength(dir + i, rule)) {
        if (IsSeparator(dir[i], rule)) {
            separator = dir[i];
            endsInSeparator = (i == dirLength - 1);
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

namespace {

// How far g_ctrlFilePath is filled: it is written once, by the first attach
// that finds the path, and only read after that.
enum PathState : int { kPathEmpty, kPathFilling, kPathFilled };
std::atomic<int> g_pathState{kPathEmpty};

// Puts `path` into g_ctrlFilePath unless it holds it already, and returns
// g_ctrlFilePath.  The executable's path does not change while the process
// runs, so every attach finds the same path; the buffer is never written a
// second time, and a reader on another thread never sees it part written.
const char* PublishCtrlFilePath(const char* path) {
    int state = kPathEmpty;
    if (g_pathState.compare_exchange_strong(state, kPathFilling, std::memory_order_acquire)) {
        std::memcpy(g_ctrlFilePath, path, std::strlen(path) + 1);
        g_pathState.store(kPathFilled, std::memory_order_release);
        return g_ctrlFilePath;
    }
    // Another thread is copying the path in: 256 bytes at most.  Only two
    // first attaches racing each other wait here, which no test arranges.
    while (VEK_UNTESTED_HERE(g_pathState.load(std::memory_order_acquire) != kPathFilled)) {}
    return g_ctrlFilePath;
}

// Whose the record read is, by the rule every attach follows.
TakeOver OwnerOf(const CtrlRecord& record) {
    // This process's own id, before it attached, is left over from an ended
    // process that had the same id.
    if (record.ownerPid == platform::CurrentProcessId() &&
        !g_attached.load(std::memory_order_acquire)) {
        return TakeOver::OwnerGone;
    }
    return process::Runs(record.ownerPid) ? TakeOver::OwnerAlive : TakeOver::OwnerGone;
}

} // namespace

std::atomic<bool> g_attached{false};

int AttachRecord(const char* path, std::uint32_t ownerPid, bool force, CtrlRecord* written,
                 TakeOver* found, CtrlRecord* previous) {
    CtrlRecord old{}; // copied out only once a whole record was read into it
    TakeOver how = TakeOver::Unreadable;
    int result = -1;
    // A file that was not there before this attach created it holds nothing:
    // reading nothing from it is no failure and records no code.  A short
    // file that was there records CTRL_ERR_READ, as any short read does.
    const bool existed = platform::CheckReadWriteAccess(path) != platform::AccessResult::Missing;
    const int fd = OpenAndLockCtrlFile(path);
    if (fd >= 0) {
        int count;
        if (existed) {
            count = ReadCtrlRecord(fd, &old);
        } else {
            count = platform::ReadAt(fd, &old, kRecordSize, kRecordOffset);
            // The fault runs fail the reads of an attach to a file that was
            // there; a read of the file just created is not made to fail.
            if (VEK_UNTESTED_HERE(count < 0))
                RecordCtrlFailure(CTRL_ERR_READ, platform::LastSystemReason());
        }
        if (count == kRecordSize) {
            // Taken over before the write stamps one above it, and whatever
            // the decision, as a Get would.
            g_lastSequence.store(old.sequence, std::memory_order_release);
            how = OwnerOf(old);
        } else if (count >= 0) {
            // Shorter than a record (an empty file too, just created or
            // not): no owner was ever written into it, and it is taken over.
            how = TakeOver::NoRecord;
        }
        // A failed read request (code recorded) leaves the owner unknown:
        // the file is not written over a record that may name a running
        // client.
        if (how == TakeOver::OwnerAlive && !force) RecordCtrlFailure(CTRL_ERR_OWNER_ALIVE);
        if (how == TakeOver::NoRecord || how == TakeOver::OwnerGone ||
            (how == TakeOver::OwnerAlive && force)) {
            BuildInitialRecord(written, ownerPid);
            written->sequence = NextSequence();
            if (WriteCtrlRecord(fd, written) == kRecordSize) {
                result = 0;
                if (ownerPid == platform::CurrentProcessId())
                    g_attached.store(true, std::memory_order_release);
            }
        }
        (void)UnlockAndCloseCtrlFile(fd);
    }
    *found = how;
    if (previous != nullptr && (how == TakeOver::OwnerGone || how == TakeOver::OwnerAlive))
        *previous = old;
    return result;
}

bool ResolveCtrlFilePath(char* out) {
    // Neither failure records a code: the host finds the reason alone.
    char executable[kExecutablePathSize];
    if (!platform::ExecutablePath(executable, sizeof executable)) {
        const SystemError reason = platform::LastSystemReason();
        // The system's reason only where its lookup fails (see
        // EndExecutablePath); a path cut short, the library's, is tested.
        ReportUncodedFailure(VEK_UNTESTED_HERE(reason.hostError != 0)
                                 ? reason
                                 : LibraryError(LibraryReason::PATH_TOO_LONG));
        return false;
    }
    if (!BuildCtrlFilePath(executable, platform::kExecutablePathRule, out, kCtrlFilePathSize)) {
        ReportUncodedFailure(LibraryError(LibraryReason::PATH_TOO_LONG));
        return false;
    }
    return true;
}

const char* InitClient() {
    char path[kCtrlFilePathSize];
    if (!ResolveCtrlFilePath(path)) return nullptr;
    const char* const handle = PublishCtrlFilePath(path);
    CtrlRecord record;
    TakeOver found;
    if (AttachRecord(handle, platform::CurrentProcessId(), false, &record, &found) != 0)
        return nullptr;
    return handle;
}

} // namespace vek
