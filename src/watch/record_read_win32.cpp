// Windows layer of the observer's read: a handle opened for reading only
// that shares everything, and ReadFile, which Windows refuses with
// ERROR_LOCK_VIOLATION while another handle holds a lock on the bytes: the
// sign of a transfer under way, and then the read backs off (nothing
// notifies an unlock; the directory's change notification tells of writes,
// not of unlocks).
//
// Wine does not refuse such a read (see watch_win32.cpp), so under Wine a
// read cannot tell that a transfer is under way.  There the two reads of an
// attempt are made a millisecond apart, which gives a writer caught in its
// write the time to finish it (its write is one system call): a read torn by
// that write differs from the read after it, and the attempt is made again.
// Beside a writer that writes all the time two reads a millisecond apart
// never agree; once an attempt's reads have differed, the moment is only
// the processor offered to others (Sleep(0)), which still lets a writer in
// the middle of its write finish it unless the system holds it up there.
// A writer held up in the middle of its one write for longer than that
// moment could let two torn reads agree: possible under Wine, not on Linux
// or Windows.
#include "watch/record_read.h"

#include "common/windows_headers.h"

#include <cerrno>

#include "common/branch_marks.h"
#include "common/fault_plan.h"

namespace vek::watch::reading {

namespace {

HANDLE Handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

// Each Win32 call whose result the read acts on goes through a fault point
// (common/fault_plan.h), which the test variant can make fail with the last
// error of a test's choice.  CloseHandle, Sleep and GetTickCount64 have
// none: their results are not looked at.
HANDLE OpenFile(const char* path) {
    VEK_FAULT_POINT_WIN32(ReadOpen, INVALID_HANDLE_VALUE);
    return ::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// GetFileType reports a failure as FILE_TYPE_UNKNOWN with a last error.
DWORD FileType(HANDLE file) {
    VEK_FAULT_POINT_WIN32(ReadFileInfo, FILE_TYPE_UNKNOWN);
    return ::GetFileType(file);
}

DWORD Attributes(const char* path) {
    VEK_FAULT_POINT_WIN32(ReadFileInfo, INVALID_FILE_ATTRIBUTES);
    return ::GetFileAttributesA(path);
}

// A read refused with ERROR_LOCK_VIOLATION, which Wine never makes: under
// Wine the test variant's fault point makes it.
BOOL ReadAt(HANDLE file, void* buffer, DWORD size, DWORD* got, OVERLAPPED* at) {
    VEK_FAULT_POINT_WIN32(ReadRecord, FALSE);
    return ::ReadFile(file, buffer, size, got, at);
}

// The probe's two calls count as one kind: the first call of ReadWineProbe
// is GetModuleHandleA, the second GetProcAddress.
HMODULE ModuleHandle(const char* name) {
    VEK_FAULT_POINT_WIN32(ReadWineProbe, nullptr);
    return ::GetModuleHandleA(name);
}

FARPROC ProcAddress(HMODULE module, const char* name) {
    VEK_FAULT_POINT_WIN32(ReadWineProbe, nullptr);
    return ::GetProcAddress(module, name);
}

// Every process has ntdll.dll; only Windows itself lacks wine_get_version.
// A probe that fails takes the read for one on Windows itself: the test
// variant's fault point makes it fail, so that the way of Windows itself is
// taken under Wine too.
bool ReadsPassLocks() {
    const HMODULE ntdll = ModuleHandle("ntdll.dll");
    return ntdll != nullptr && ProcAddress(ntdll, "wine_get_version") != nullptr;
}

} // namespace

bool Open(Source& source, const char* path) {
    source.path = path;
    const HANDLE file = OpenFile(path);
    if (file == INVALID_HANDLE_VALUE) {
        // A directory is refused as access denied (no FILE_FLAG_BACKUP_SEMANTICS):
        // told apart from a file the user may not read by its attributes.
        if (::GetLastError() == ERROR_ACCESS_DENIED) {
            // A file the user may not read: not under Wine, whose programs
            // run as root here.
            const DWORD attributes = Attributes(path);
            const bool directory = attributes != INVALID_FILE_ATTRIBUTES &&
                                   VEK_UNTESTED_HERE(attributes & FILE_ATTRIBUTE_DIRECTORY);
            ::SetLastError(directory ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED);
        }
        return false;
    }
    source.file = reinterpret_cast<std::intptr_t>(file);
    // A pipe or a device ("NUL", "CON", "\\.\pipe\x") is no control file.
    const DWORD type = FileType(file);
    if (type != FILE_TYPE_DISK) {
        const DWORD error = type == FILE_TYPE_UNKNOWN ? ::GetLastError() : NO_ERROR;
        Close(source);
        ::SetLastError(error != NO_ERROR ? error : ERROR_INVALID_PARAMETER);
        return false;
    }
    source.readsPassLocks = ReadsPassLocks();
    return true;
}

void Close(Source& source) {
    const DWORD error = ::GetLastError();
    // Only an open file reaches it (Open closes what it opened itself).
    if (VEK_ALWAYS(source.file != -1)) ::CloseHandle(Handle(source.file));
    source.file = -1;
    ::SetLastError(error);
}

LockState QueryLock(Source&) { return LockState::Free; }

ReadState ReadRecord(Source& source, unsigned char (&bytes)[kRecordBytes], int& count) {
    OVERLAPPED at{}; // offset 0
    DWORD got = 0;
    if (!ReadAt(Handle(source.file), bytes, kRecordBytes, &got, &at)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_LOCK_VIOLATION) return ReadState::Locked;
        // An empty file: a read at its end (one given an offset fails there).
        if (error != ERROR_HANDLE_EOF) return ReadState::Failed;
        got = 0;
    }
    count = static_cast<int>(got);
    return ReadState::Ok;
}

void GiveWriterAMoment(Source& source, bool busy) {
    if (!source.readsPassLocks) return;
    VEK_FAULT_COUNT(ReadWineMoment);
    ::Sleep(busy ? 0 : 1);
}

// Nothing notifies an unlock: the read backs off.
bool WatchCloses(Source&) { return false; }
bool ClosesWake(const Source&) { return false; }

bool Sleep(Source&, int milliseconds) {
    ::Sleep(static_cast<DWORD>(milliseconds));
    return true;
}

std::int64_t NowMilliseconds() { return static_cast<std::int64_t>(::GetTickCount64()); }

int LastError() { return static_cast<int>(::GetLastError()); }
void SetLastError(int error) { ::SetLastError(static_cast<DWORD>(error)); }

int FailureCode(Failure failure) {
    // By Failure: InvalidArgument, TimedOut.
    constexpr int kCodes[] = {ERROR_INVALID_PARAMETER, ERROR_TIMEOUT};
    return kCodes[static_cast<int>(failure)];
}

int ErrnoOf(int lastError) {
    struct Meaning {
        DWORD error;
        int errnoValue;
    };
    constexpr Meaning kMeanings[] = {
        {ERROR_FILE_NOT_FOUND, ENOENT},      {ERROR_PATH_NOT_FOUND, ENOENT},
        {ERROR_INVALID_DRIVE, ENOENT},       {ERROR_BAD_NETPATH, ENOENT},
        {ERROR_BAD_PATHNAME, ENOENT},        {ERROR_INVALID_NAME, ENOENT},
        {ERROR_ACCESS_DENIED, EACCES},       {ERROR_SHARING_VIOLATION, EACCES},
        {ERROR_INVALID_PARAMETER, EINVAL},   {ERROR_TIMEOUT, ETIMEDOUT},
        {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},   {ERROR_OUTOFMEMORY, ENOMEM},
        {ERROR_TOO_MANY_OPEN_FILES, EMFILE}, {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
    };
    for (const Meaning& meaning : kMeanings) {
        if (meaning.error == static_cast<DWORD>(lastError)) return meaning.errnoValue;
    }
    return EIO;
}

} // namespace vek::watch::reading
