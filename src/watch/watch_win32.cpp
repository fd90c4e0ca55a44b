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

#include "watch/watch_windows.h"

#include <cstddef>
#include <cstring>

#include "common/branch_marks.h"
#include "vek_ctrl.h"
#include "watch/watch_alloc.h"

#ifdef VEK_CTRL_WATCH_TESTING
#include "watch/watch_testing.h"
#endif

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

// Wine lets a read through a range that another handle has locked (measured
// with wine64 and the 32-bit loader); Windows refuses it.  Every process has
// ntdll.dll; only Windows itself lacks wine_get_version, and the tests run
// under Wine.
bool ReadsPassLocks() {
    const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    return VEK_ALWAYS(ntdll != nullptr) &&
           VEK_UNTESTED_HERE(::GetProcAddress(ntdll, "wine_get_version") != nullptr);
}

HANDLE OpenForLook(const char* path) {
    return ::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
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

void StartNotifications(Watcher* w) {
#ifdef VEK_CTRL_WATCH_TESTING
    if (testing::NotificationsUnavailable()) return;
#endif
    char directory[kPathSize];
    DirectoryOf(w->path, directory);
    w->change = ::FindFirstChangeNotificationA(directory, FALSE, kFilter);
}

// ReadFile, which the test variant can make fail with a given error (a read
// refused as Windows refuses one of a range another handle has locked, which
// Wine never does).
BOOL ReadAt(HANDLE file, void* buffer, DWORD size, DWORD* got, OVERLAPPED* at) {
#ifdef VEK_CTRL_WATCH_TESTING
    if (const int injected = testing::FailureOf(testing::Call::Read)) {
        ::SetLastError(static_cast<DWORD>(injected));
        return FALSE;
    }
#endif
    return ::ReadFile(file, buffer, size, got, at);
}

// Reads the field through `file`: from the field to the record's end in one
// request, so that a whole record is there exactly when all of it comes back
// (a read at or past the end of the file fails with ERROR_HANDLE_EOF).  The
// refusal for a lock is Windows' own; under Wine the test variant's failing
// ReadFile makes it.  A failing read is tested through the Linux layer's
// failing pread, which takes the same way through watch.cpp.
ReadResult ReadField(HANDLE file, SequenceBytes& field) {
    unsigned char bytes[CTRL_RECORD_SIZE - kSequenceOffset];
    OVERLAPPED at{};
    at.Offset = kSequenceOffset;
    DWORD got = 0;
    if (!ReadAt(file, bytes, sizeof bytes, &got, &at)) {
        const DWORD error = ::GetLastError();
        if (VEK_UNTESTED_HERE(error == ERROR_LOCK_VIOLATION)) return ReadResult::Locked;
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
    const HANDLE file = OpenForLook(path);
    BY_HANDLE_FILE_INFORMATION info;
    if (file == INVALID_HANDLE_VALUE) {
        Close(w);
        return nullptr;
    }
    // On a handle just opened to a local file, GetFileInformationByHandle
    // fails only for a bad handle; a file system that does not answer it is
    // not at hand.
    const BOOL known = ::GetFileInformationByHandle(file, &info);
    const DWORD error = ::GetLastError();
    ::CloseHandle(file);
    if (VEK_UNTESTED_HERE(!known)) {
        Close(w);
        ::SetLastError(error);
        return nullptr;
    }
    w->volume = info.dwVolumeSerialNumber;
    w->indexHigh = info.nFileIndexHigh;
    w->indexLow = info.nFileIndexLow;
    w->wake = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (VEK_UNTESTED_HERE(w->wake == nullptr)) { // out of handles or memory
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
    if (!w->changeFired && ::WaitForSingleObject(w->change, 0) != WAIT_OBJECT_0) return true;
    // No condition under Wine makes it fail on the watch's own handle;
    // watch.cpp's way for a failing re-arm is tested through Linux's
    // failing inotify_add_watch.
    if (VEK_UNTESTED_HERE(!::FindNextChangeNotification(w->change))) return false;
    w->changeFired = false;
    return true;
}

FileState CheckFile(Watcher* w) {
    CloseLook(w);
    w->look = OpenForLook(w->path);
    if (w->look == INVALID_HANDLE_VALUE) {
        // The file removed is tested; the directory above it gone
        // (ERROR_PATH_NOT_FOUND) or any other error is not arranged under
        // Wine while a waiter sleeps.
        const DWORD error = ::GetLastError();
        return VEK_UNTESTED_HERE(error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
                   ? FileState::Gone
                   : FileState::Failed;
    }
    BY_HANDLE_FILE_INFORMATION info;
    // As in Open: fails only for a bad handle.
    if (VEK_UNTESTED_HERE(!::GetFileInformationByHandle(w->look, &info))) return FileState::Failed;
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
    // follows its write by one seek, is given a moment.
    if (VEK_UNTESTED_HERE(w->readsPassLocks)) ::Sleep(1);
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
    // both are the watch's own, valid until Close.
    const DWORD woken =
        ::WaitForMultipleObjects(count, handles, FALSE, static_cast<DWORD>(milliseconds));
    switch (woken) { // VEK_NEVER: the default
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
