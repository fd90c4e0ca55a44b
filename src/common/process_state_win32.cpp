// The owner rule on Windows.  OpenProcess succeeds on a process that has
// ended for as long as any program holds a handle to it (a console, a
// launcher, a supervisor, a .NET Process not yet disposed, antivirus), so an
// open process is asked whether it has ended: its exit code is set, or its
// handle is signalled.  ERROR_ACCESS_DENIED means the process exists.
#include "common/process_state.h"

#include "common/branch_marks.h"
#include "common/windows_headers.h"

namespace vek::process {

namespace {

// PROCESS_QUERY_LIMITED_INFORMATION, which headers for Windows before Vista
// leave out.
constexpr DWORD kQueryLimited = 0x1000;

// Whether the process behind an open handle with query access has ended.
bool HasEnded(HANDLE process, DWORD pid) {
    DWORD code = 0;
    // GetExitCodeProcess fails only for a handle without query access.
    if (VEK_ALWAYS(::GetExitCodeProcess(process, &code)) && code != STILL_ACTIVE) return true;
    // A process may end with the code 259 (STILL_ACTIVE) itself: only its
    // handle's signal tells it from a running one.
    HANDLE waitable = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (VEK_UNTESTED_HERE(waitable == nullptr)) return false; // query access, but no wait access
    const bool ended = ::WaitForSingleObject(waitable, 0) == WAIT_OBJECT_0;
    (void)::CloseHandle(waitable);
    return ended;
}

} // namespace

State Probe(std::uint32_t pid) {
    if (pid == 0) return State::None;
    const DWORD saved = ::GetLastError();
    State state = State::None;
    if (HANDLE process = ::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(pid))) {
        state = HasEnded(process, static_cast<DWORD>(pid)) ? State::Ended : State::Running;
        (void)::CloseHandle(process);
    } else if (VEK_UNTESTED_HERE(::GetLastError() == ERROR_ACCESS_DENIED)) {
        // Another user's process (a service, an elevated program): it exists.
        // The limited query right is granted more widely, and is enough to
        // see whether it has ended.  Not under Wine, where every process is
        // the same user's; on Linux the same case runs as `nobody`.
        state = State::RunningAsAnotherUser;
        HANDLE limited = ::OpenProcess(kQueryLimited, FALSE, static_cast<DWORD>(pid));
        if (VEK_UNTESTED_HERE(limited != nullptr)) {
            if (VEK_UNTESTED_HERE(HasEnded(limited, static_cast<DWORD>(pid)))) state = State::Ended;
            (void)::CloseHandle(limited);
        }
    }
    ::SetLastError(saved);
    return state;
}

} // namespace vek::process
