// Windows layer of the watch: a change notification on the file's directory
// (size and last-write changes, and names, for removal and replacement), a
// manual-reset event for Cancel, and a handle opened for each look, so that
// the watch never keeps the file open and never stands in the way of its
// removal or replacement.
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
} // namespace

struct Watcher {
    char path[kPathSize];
    HANDLE change = INVALID_HANDLE_VALUE; // INVALID_HANDLE_VALUE in the fall-back mode
    bool changeFired = false;             // to be re-armed before the next look
    HANDLE wake = nullptr;
    HANDLE look = INVALID_HANDLE_VALUE; // open during one look only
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
HANDLE OpenFile(const char* path) {
    return ::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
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

void CloseLook(Watcher* w) {
    if (w->look != INVALID_HANDLE_VALUE) {
        ::CloseHandle(w->look);
        w->look = INVALID_HANDLE_VALUE;
    }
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

Watcher* Open(const char* path) {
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
    // Without FILE_FLAG_BACKUP_SEMANTICS a directory is refused (access denied).
    const HANDLE file = OpenAtStart(path);
    BY_HANDLE_FILE_INFORMATION info;
    if (file == INVALID_HANDLE_VALUE) {
        Close(w);
        return nullptr;
    }
    // On a handle just opened to a local file, GetFileInformationByHandle
    // fails only for a bad handle, or on a file system that does not answer
    // it: the test variant's fault point makes it fail.
    const BOOL known = FileInformation(file, &info);
    const DWORD error = ::GetLastError();
    ::CloseHandle(file);
    if (!known) {
        Close(w);
        ::SetLastError(error);
        return nullptr;
    }
    w->volume = info.dwVolumeSerialNumber;
    w->indexHigh = info.nFileIndexHigh;
    w->indexLow = info.nFileIndexLow;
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
    if (w->change != INVALID_HANDLE_VALUE) ::FindCloseChangeNotification(w->change);
    if (w->wake != nullptr) ::CloseHandle(w->wake);
    Destroy(w);
    ::SetLastError(error);
}

bool Notifying(const Watcher* w) { return w->change != INVALID_HANDLE_VALUE; }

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

FileState CheckFile(Watcher* w) {
    CloseLook(w);
    w->look = OpenForLook(w->path);
    if (w->look == INVALID_HANDLE_VALUE) {
        // The file removed, or the directory above it gone: the file is gone
        // for the watch.  Any other error is a failure.
        const DWORD error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? FileState::Gone
                                                                              : FileState::Failed;
    }
    BY_HANDLE_FILE_INFORMATION info;
    // As in Open: fails only for a bad handle or a file system that answers
    // nothing.
    if (!FileInformation(w->look, &info)) return FileState::Failed;
    // Another file on the same volume is tested; a file with another volume
    // serial or another high index is not at hand.
    const bool same = VEK_UNTESTED_HERE(info.dwVolumeSerialNumber == w->volume &&
                                        info.nFileIndexHigh == w->indexHigh) &&
                      info.nFileIndexLow == w->indexLow;
    return same ? FileState::Same : FileState::Gone;
}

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

Woken Sleep(Watcher* w, int milliseconds) {
    HANDLE handles[2] = {w->wake, w->change};
    const DWORD count = w->change != INVALID_HANDLE_VALUE ? 2 : 1;
    // The wait fails (WAIT_FAILED: the default) only for a bad handle, and
    // both are the watch's own, valid until Close: the test variant's fault
    // point makes it fail.
    const DWORD woken = WaitFor(count, handles, static_cast<DWORD>(milliseconds));
    switch (woken) {
    case WAIT_OBJECT_0:
        return Woken::Wake;
    case WAIT_OBJECT_0 + 1:
        w->changeFired = true;
        return Woken::Notified;
    case WAIT_TIMEOUT:
        return Woken::TimedOut;
    default:
        return Woken::Failed;
    }
}

void Wake(Watcher* w) { ::SetEvent(w->wake); }

void ClearWake(Watcher* w) { ::ResetEvent(w->wake); }

std::int64_t NowMilliseconds() { return static_cast<std::int64_t>(::GetTickCount64()); }

int LastError() { return static_cast<int>(::GetLastError()); }
void SetLastError(int error) { ::SetLastError(static_cast<DWORD>(error)); }

int FailureCode(Failure failure) {
    // By Failure: Cancelled, Gone, InvalidArgument, NoMemory.
    constexpr int kCodes[] = {ERROR_CANCELLED, ERROR_FILE_NOT_FOUND, ERROR_INVALID_PARAMETER,
                              ERROR_NOT_ENOUGH_MEMORY};
    return kCodes[static_cast<int>(failure)];
}

} // namespace vek::watch::platform
