// The Windows half of reliability_support.h.  The load tests, which fork and
// share memory between processes, are not built here: SharedStats has no
// Windows form.
#include "reliability_support.h"

#include "common/windows_headers.h"

#include <tlhelp32.h>

#include <filesystem>
#include <stdexcept>

namespace vekrel {

namespace {
HANDLE OpenShared(const std::string& path, DWORD disposition) {
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}
} // namespace

bool RawLockIsFree(const std::string& path) {
    const HANDLE file = OpenShared(path, OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE) return false;
    OVERLAPPED at = {};
    const bool free = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                                 CTRL_RECORD_SIZE, 0, &at) != FALSE;
    if (free) UnlockFile(file, 0, 0, CTRL_RECORD_SIZE, 0);
    CloseHandle(file);
    return free;
}

bool SetFileBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    const HANDLE file = OpenShared(path, OPEN_ALWAYS);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    bool ok = bytes.empty() || (WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()),
                                          &written, nullptr) != FALSE &&
                                written == bytes.size());
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(bytes.size());
    ok = SetFilePointerEx(file, end, nullptr, FILE_BEGIN) != FALSE && SetEndOfFile(file) != FALSE &&
         ok;
    return CloseHandle(file) != FALSE && ok;
}

long long FileSize(const char* path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? -1 : static_cast<long long>(size);
}

// Every call reaches Wine's server several times (and, for 32-bit programs,
// runs under qemu): every length would take minutes.
std::size_t FileLengthStride() { return 16; }

// Under Wine a test program started from Linux may have no Windows parent.
// Another process that this one may query will do: Wine's own services (and
// Windows's) run throughout.  Not this process: a record naming it is taken
// over by an attach of its own until it has attached.
std::uint32_t RunningProcessId() {
    static const std::uint32_t found = [] {
        const DWORD self = GetCurrentProcessId();
        const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        if (snapshot == INVALID_HANDLE_VALUE) return std::uint32_t{0};
        PROCESSENTRY32 entry;
        entry.dwSize = sizeof entry;
        std::uint32_t pid = 0;
        for (BOOL more = Process32First(snapshot, &entry); more && pid == 0;
             more = Process32Next(snapshot, &entry)) {
            if (entry.th32ProcessID == self || entry.th32ProcessID == 0) continue;
            if (const HANDLE process =
                    OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, entry.th32ProcessID)) {
                CloseHandle(process);
                pid = entry.th32ProcessID;
            }
        }
        CloseHandle(snapshot);
        return pid;
    }();
    if (found == 0) throw std::runtime_error("no other process to name as a running owner");
    return found;
}

// No other user to run as, and no fork: the call runs here.
std::optional<CallResult> RunIsolated(const std::function<CallResult()>& call, bool asOtherUser) {
    if (asOtherUser) return std::nullopt;
    return call();
}

} // namespace vekrel
