// Windows layer of the watch: a change notification on the file's directory
// (size and last-write changes, and names, for removal and replacement, and
// for the creation of a file that was missing), a manual-reset event for
// Cancel, a handle opened for each look and closed before the look ends,
// so that the watch never keeps the file open and never stands in the way of
// its removal or replacement, and a handle on a followed process.
//
// Windows has no way to ask about a byte-range lock without taking one, and
// a lock the watch took -- even for a moment, even of no bytes (Wine makes a
// zero-length lock conflict with the transfers' locks) -- could make a
// transfer's attempt fail and pay the library's 1000 ms pause.  So the watch
// reads instead: Windows refuses a read of bytes that another handle has
// locked (ERROR_LOCK_VIOLATION), and that refusal is the sign of a transfer
// under way; the waiter then looks again after 1 ms, backing off to 50 ms
// while the lock stays held (LockedLookPeriodMs), since nothing notifies an
// unlock.  Wine does not refuse such a read.  There the waiter,
// having seen a new number, gives the writer one more millisecond before it
// reports: the writer's unlock follows its write with a single seek in
// between.
#include "watch/watch_platform.h"

#include "common/windows_headers.h"

#include <cstddef>
#include <cstring>

#include "common/branch_marks.h"
#include "common/fault_plan.h"
#include "vek_ctrl.h"
#include "watch/watch_alloc.h"

namespace vek::watch::platform {

namespace {
constexpr DWORD kSequenceOffset = offsetof(CtrlRecord, sequence);
constexpr DWORD kFilter =
    FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_FILE_NAME;
constexpr std::size_t kPathSize = 1024;
// PROCESS_QUERY_LIMITED_INFORMATION, which headers for Windows before Vista
// leave out.
constexpr DWORD kQueryLimited = 0x1000;
} // namespace

struct Watcher {
    char path[kPathSize];
    HANDLE change = INVALID_HANDLE_VALUE; // INVALID_HANDLE_VALUE in the fall-back mode
    bool changeFired = false;             // to be re-armed before the next look
    HANDLE wake = nullptr;
    HANDLE look = INVALID_HANDLE_VALUE; // open during one look only
    HANDLE process = nullptr;           // the followed process, when a handle holds it
    bool missing = false;               // no file at the path yet: the identity is not known
    DWORD volume = 0;
    DWORD indexHigh = 0;
    DWORD indexLow = 0;
    bool readsPassLocks = false; // Wine: see RecordLock
};

namespace {

// Each Win32 call whose result the watch acts on goes through a fault point
// (common/fault_plan.h), which the test variant can make fail with the last
// error of a test's choice.  The calls whose results are not looked at have
// none: CloseHandle, FindCloseChangeNotification, SetEvent, ResetEvent,
// Sleep and GetTickCount64; nor has the look for a notification in Rearm,
// whose failure takes the ordinary way.
// With FILE_FLAG_BACKUP_SEMANTICS a directory opens too, so that it is
// refused for what it is (ERROR_INVALID_PARAMETER, as a device is) rather
// than for the access it lacks.
HANDLE OpenFile(const char* path) {
    return ::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr);
}

// The open of VekCtrlWatchOpen.
HANDLE OpenAtStart(const char* path) {
    VEK_FAULT_POINT_WIN32(WatchOpen, INVALID_HANDLE_VALUE);
    return OpenFile(path);
}

// The open of a look: the path followed to the file once more.
HANDLE OpenForLook(const char* path) {
    VEK_FAULT_POINT_WIN32(WatchPath, INVALID_HANDLE_VALUE);
    return OpenFile(path);
}

BOOL FileInformation(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) {
    VEK_FAULT_POINT_WIN32(WatchFileInfo, FALSE);
    return ::GetFileInformationByHandle(file, info);
}

HANDLE WakeEvent() {
    VEK_FAULT_POINT_WIN32(WatchWakeEvent, nullptr);
    return ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

HANDLE Notifications(const char* directory) {
    VEK_FAULT_POINT_WIN32(WatchNotify, INVALID_HANDLE_VALUE);
    return ::FindFirstChangeNotificationA(directory, FALSE, kFilter);
}

BOOL NextNotification(HANDLE change) {
    VEK_FAULT_POINT_WIN32(WatchRearm, FALSE);
    return ::FindNextChangeNotification(change);
}

// A read refused with ERROR_LOCK_VIOLATION is how Windows refuses one of a
// range another handle has locked, which Wine never does: under Wine the
// test variant's fault point makes it.
BOOL ReadAt(HANDLE file, void* buffer, DWORD size, DWORD* got, OVERLAPPED* at) {
    VEK_FAULT_POINT_WIN32(WatchRead, FALSE);
    return ::ReadFile(file, buffer, size, got, at);
}

HANDLE OpenProcessToFollow(DWORD pid) {
    VEK_FAULT_POINT_WIN32(WatchProcess, nullptr);
    return ::OpenProcess(SYNCHRONIZE | kQueryLimited, FALSE, pid);
}

DWORD WaitFor(DWORD count, const HANDLE* handles, DWORD milliseconds) {
    VEK_FAULT_POINT_WIN32(WatchSleep, WAIT_FAILED);
    return ::WaitForMultipleObjects(count, handles, FALSE, milliseconds);
}

// The probe's two calls count as one kind: the first call of WatchWineProbe
// is GetModuleHandleA, the second GetProcAddress.
HMODULE ModuleHandle(const char* name) {
    VEK_FAULT_POINT_WIN32(WatchWineProbe, nullptr);
    return ::GetModuleHandleA(name);
}

FARPROC ProcAddress(HMODULE module, const char* name) {
    VEK_FAULT_POINT_WIN32(WatchWineProbe, nullptr);
    return ::GetProcAddress(module, name);
}

// Wine lets a read through a range that another handle has locked (measured
// with wine64 and the 32-bit loader); Windows refuses it.  Every process has
// ntdll.dll; only Windows itself lacks wine_get_version.  A probe that fails
// takes the watch for one on Windows itself, whose reads show the locks: the
// test variant's fault point makes it fail, so that the way of Windows itself
// is taken under Wine too.
bool ReadsPassLocks() {
    const HMODULE ntdll = ModuleHandle("ntdll.dll");
    return ntdll != nullptr && ProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Keeps the last error as it was.
void CloseLook(Watcher* w) {
    if (w->look != INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        ::CloseHandle(w->look);
        w->look = INVALID_HANDLE_VALUE;
        ::SetLastError(error);
    }
}

// What file `file` is, when it is one a record can be in: a file on a disk,
// not a directory.  False with the last error set otherwise
// (ERROR_INVALID_PARAMETER for a device, a pipe, a directory).  GetFileType
// has no fault point: what it fails for (a bad handle) is refused as what is
// no file.
bool RecordFileInformation(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) {
    if (::GetFileType(file) != FILE_TYPE_DISK) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // On a handle just opened to a local file, GetFileInformationByHandle
    // fails only for a bad handle, or on a file system that does not answer
    // it: the test variant's fault point makes it fail.
    if (!FileInformation(file, info)) return false;
    if ((info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

void Remember(Watcher* w, const BY_HANDLE_FILE_INFORMATION& info) {
    w->volume = info.dwVolumeSerialNumber;
    w->indexHigh = info.nFileIndexHigh;
    w->indexLow = info.nFileIndexLow;
    w->missing = false;
}

// The directory that holds the file: the path up to and with its last
// separator ("D:\\x\\" for "D:\\x\\vek_ctrl.tmp", "D:\\" for "D:\\f"), or
// "." for a bare name.
void DirectoryOf(const char* path, char* directory) {
    const char* end = nullptr;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '/') end = p + 1;
    }
    if (end == nullptr) {
        std::strcpy(directory, ".");
        return;
    }
    const std::size_t length = static_cast<std::size_t>(end - path);
    std::memcpy(directory, path, length);
    directory[length] = '\0';
}

// Without a notification (the system's limit reached, a share that gives
// none) the watch goes on in the fall-back mode.
void StartNotifications(Watcher* w) {
    char directory[kPathSize];
    DirectoryOf(w->path, directory);
    w->change = Notifications(directory);
}

// Reads the field through `file`: from the field to the record's end in one
// request, so that a whole record is there exactly when all of it comes back
// (a read at or past the end of the file fails with ERROR_HANDLE_EOF).  The
// refusal for a lock is Windows' own; under Wine the test variant's fault
// point on ReadFile makes it.
ReadResult ReadField(HANDLE file, SequenceBytes& field) {
    unsigned char bytes[CTRL_RECORD_SIZE - kSequenceOffset];
    OVERLAPPED at{};
    at.Offset = kSequenceOffset;
    DWORD got = 0;
    if (!ReadAt(file, bytes, sizeof bytes, &got, &at)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_LOCK_VIOLATION) return ReadResult::Locked;
        if (error == ERROR_HANDLE_EOF) return ReadResult::Short;
        return ReadResult::Failed;
    }
    if (got < sizeof bytes) return ReadResult::Short;
    std::memcpy(field, bytes, sizeof field);
    return ReadResult::Ok;
}

} // namespace

Watcher* Open(const char* path, bool mayBeMissing) {
    const std::size_t length = std::strlen(path);
    if (length >= kPathSize) {
        ::SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    auto* w = Create<Watcher>();
    if (VEK_UNTESTED_HERE(w == nullptr)) { // out of memory: see Create
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::memcpy(w->path, path, length + 1);
    const HANDLE file = OpenAtStart(path);
    if (file == INVALID_HANDLE_VALUE) {
        // No file yet, where that is allowed; without its directory the open
        // says ERROR_PATH_NOT_FOUND.
        if (!mayBeMissing || ::GetLastError() != ERROR_FILE_NOT_FOUND) {
            Close(w);
            return nullptr;
        }
        w->missing = true;
    } else {
        BY_HANDLE_FILE_INFORMATION info;
        const bool known = RecordFileInformation(file, &info);
        const DWORD error = ::GetLastError();
        ::CloseHandle(file);
        if (!known) {
            Close(w);
            ::SetLastError(error);
            return nullptr;
        }
        Remember(w, info);
    }
    w->wake = WakeEvent();
    if (w->wake == nullptr) { // out of handles or memory
        Close(w);
        return nullptr;
    }
    w->readsPassLocks = ReadsPassLocks();
    StartNotifications(w);
    return w;
}

void Close(Watcher* w) {
    if (VEK_NEVER(w == nullptr)) return; // only what Open made reaches it
    const DWORD error = ::GetLastError();
    CloseLook(w);
    StopFollowing(w);
    if (w->change != INVALID_HANDLE_VALUE) ::FindCloseChangeNotification(w->change);
    if (w->wake != nullptr) ::CloseHandle(w->wake);
    Destroy(w);
    ::SetLastError(error);
}

bool Notifying(const Watcher* w) { return w->change != INVALID_HANDLE_VALUE; }

// No fork() on Windows.
bool OpenedByThisProcess(const Watcher*) { return true; }

bool Rearm(Watcher* w, bool) {
    if (w->change == INVALID_HANDLE_VALUE) return true;
    // A change notified since the last re-arm -- the one a write makes when
    // the file is closed after it, which comes after the waiter that the
    // write woke has re-armed -- would end the next sleep for nothing that
    // the look before it has not seen: it is consumed here, before the look.
    // (A failing WaitForSingleObject counts as nothing notified: the sleep's
    // own wait then ends at once if something was.)
    if (!w->changeFired && ::WaitForSingleObject(w->change, 0) != WAIT_OBJECT_0) return true;
    if (!NextNotification(w->change)) return false;
    w->changeFired = false;
    return true;
}

// The look's handle is left open for ReadSequence only when the path still
// names the watched file; on every other way it is closed here, so that a
// waiter told of a removal or a replacement holds nothing of the new file.
FileState CheckFile(Watcher* w) {
    CloseLook(w);
    w->look = OpenForLook(w->path);
    if (w->look == INVALID_HANDLE_VALUE) {
        // The file removed, or the directory above it gone: the file is gone
        // for the watch (or, while it is missing, still to come).  Any other
        // error is a failure.
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) return w->missing ? FileState::Missing : FileState::Gone;
        return error == ERROR_PATH_NOT_FOUND ? FileState::Gone : FileState::Failed;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!RecordFileInformation(w->look, &info)) {
        CloseLook(w);
        return FileState::Failed;
    }
    if (w->missing) {
        // The file has appeared: from now on it is the watched one.
        Remember(w, info);
        return FileState::Same;
    }
    // Another file on the same volume is tested; a file with another volume
    // serial or another high index is not at hand.
    const bool same = VEK_UNTESTED_HERE(info.dwVolumeSerialNumber == w->volume &&
                                        info.nFileIndexHigh == w->indexHigh) &&
                      info.nFileIndexLow == w->indexLow;
    if (same) return FileState::Same;
    CloseLook(w);
    return FileState::Gone;
}

// Every look follows the path.
void CheckPathAtNextLook(Watcher*) {}

ReadResult ReadSequence(Watcher* w, SequenceBytes& field) {
    const ReadResult result = ReadField(w->look, field);
    const DWORD error = ::GetLastError();
    CloseLook(w);
    ::SetLastError(error);
    return result;
}

LockState RecordLock(Watcher* w) {
    // Windows refuses a read of a range that a transfer holds locked, so the
    // look's read, which went through, saw none under way.  Wine refuses no
    // such read, and so cannot tell either: there the writer, whose unlock
    // follows its write by one seek, is given a moment.  (A failing probe
    // takes the way of Windows itself under Wine too.)
    if (w->readsPassLocks) {
        VEK_FAULT_COUNT(WatchWineMoment);
        ::Sleep(1);
    }
    return LockState::Free;
}

// Nothing marks an unlock, so the waiter looks again: 1 ms after the first
// refused read, then twice as long after each further one, up to 50 ms.  A
// short transfer is seen within a few milliseconds of its unlock, as before;
// a lock held long (a stopped or slow holder) costs each waiter about twenty
// looks a second instead of one at every timer tick.  The price is latency:
// the unlock is seen at the next look, at most one period later -- never more
// than the time the lock had been seen held plus 1 ms, and never more than
// 50 ms -- plus the timer's rounding (Windows rounds a wait up to its tick,
// 15.6 ms unless a program has asked for a finer one).
int LockedLookPeriodMs(const Watcher*, int lockedLooks) {
    constexpr int kFirstMs = 1;
    constexpr int kLongestMs = 50;
    int period = kFirstMs;
    for (int look = 1; look < lockedLooks && period < kLongestMs; ++look) period *= 2;
    return period < kLongestMs ? period : kLongestMs;
}

// Only changes of size and last write are notified, never a close.
bool ClosesWake(const Watcher*) { return false; }

// No signal cuts a wait short on Windows (it is not alertable): the wait's
// own time is the sleep's.
Woken Sleep(Watcher* w, int milliseconds, bool process) {
    HANDLE handles[3] = {w->wake};
    DWORD count = 1;
    // A followed process without a handle (followed by its id: a process
    // the caller may not open for waiting) is not arranged under Wine.
    const bool withProcess = process && VEK_UNTESTED_HERE(w->process != nullptr);
    if (withProcess) handles[count++] = w->process;
    const DWORD changeAt = count;
    if (w->change != INVALID_HANDLE_VALUE) handles[count++] = w->change;
    // The wait fails (WAIT_FAILED: the default) only for a bad handle, and
    // all are the watch's own, valid until Close: the test variant's fault
    // point makes it fail.
    const DWORD woken = WaitFor(count, handles, static_cast<DWORD>(milliseconds));
    if (woken == WAIT_OBJECT_0) return Woken::Wake;
    if (woken == WAIT_TIMEOUT) return Woken::TimedOut;
    if (withProcess && woken == WAIT_OBJECT_0 + 1) return Woken::Ended;
    // Without a notification changeAt is past the handles, and never comes.
    if (woken == WAIT_OBJECT_0 + changeAt) {
        w->changeFired = true;
        return Woken::Notified;
    }
    return Woken::Failed;
}

Following FollowProcess(Watcher* w, std::uint32_t pid) {
    StopFollowing(w);
    w->process = OpenProcessToFollow(static_cast<DWORD>(pid));
    if (w->process != nullptr) return Following::ByHandle;
    // ERROR_INVALID_PARAMETER: no process has the id.  ERROR_ACCESS_DENIED
    // (another user's, a protected one) and whatever else: the id is probed.
    return ::GetLastError() == ERROR_INVALID_PARAMETER ? Following::NotRunning : Following::ById;
}

void StopFollowing(Watcher* w) {
    if (w->process != nullptr) {
        ::CloseHandle(w->process);
        w->process = nullptr;
    }
}

void Wake(Watcher* w) { ::SetEvent(w->wake); }

void ClearWake(Watcher* w) { ::ResetEvent(w->wake); }

std::int64_t NowMilliseconds() { return static_cast<std::int64_t>(::GetTickCount64()); }

int LastError() { return static_cast<int>(::GetLastError()); }
void SetLastError(int error) { ::SetLastError(static_cast<DWORD>(error)); }

int FailureCode(Failure failure) {
    // By Failure: Cancelled, Gone, InvalidArgument, NoMemory, NotRunning,
    // OtherProcess.
    constexpr int kCodes[] = {ERROR_CANCELLED,         ERROR_FILE_NOT_FOUND,
                              ERROR_INVALID_PARAMETER, ERROR_NOT_ENOUGH_MEMORY,
                              ERROR_INVALID_PARAMETER, ERROR_INVALID_HANDLE};
    return kCodes[static_cast<int>(failure)];
}

} // namespace vek::watch::platform
