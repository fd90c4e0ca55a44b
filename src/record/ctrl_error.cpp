#include "record/ctrl_error.h"

#include <cerrno>

#include "common/branch_marks.h"
#include "platform/platform.h"

#ifdef _WIN32
#include "common/windows_headers.h"
#endif

namespace vek {

std::atomic<std::uint64_t> g_lastFailure{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
              "the failure word is read and written whole, without a lock");

namespace {
struct ErrorRow {
    std::int32_t code;
    const char* name;
    const char* message;
    int errnoValue;
    std::uint32_t windowsError;
};

constexpr ErrorRow kErrorRows[] = {{CTRL_ERR_NONE, "CTRL_ERR_NONE", "no failure", 0, 0},
#define VEK_CTRL_ERROR_ROW(name, code, message, errnoValue, windowsName, windowsNumber) \
    {(code), "CTRL_ERR_" #name, (message), (errnoValue), (windowsNumber)},
                                   VEK_CTRL_ERROR_MAP(VEK_CTRL_ERROR_ROW)
#undef VEK_CTRL_ERROR_ROW
};

struct ReasonRow {
    int errnoValue;
    std::uint32_t windowsError;
};

constexpr ReasonRow kReasonRows[] = {
#define VEK_CTRL_REASON_ROW(name, errnoValue, windowsName, windowsNumber) \
    {(errnoValue), (windowsNumber)},
    VEK_CTRL_REASON_MAP(VEK_CTRL_REASON_ROW)
#undef VEK_CTRL_REASON_ROW
};

const ErrorRow* FindErrorRow(std::int32_t code) {
    for (const ErrorRow& row : kErrorRows) {
        if (row.code == code) return &row;
    }
    return nullptr;
}
} // namespace

const char* CtrlErrorName(std::int32_t code) {
    const ErrorRow* row = FindErrorRow(code);
    return row != nullptr ? row->name : "unknown";
}

const char* CtrlErrorMessage(std::int32_t code) {
    const ErrorRow* row = FindErrorRow(code);
    return row != nullptr ? row->message : "unknown failure";
}

SystemError LibraryError(LibraryReason reason) {
    const ReasonRow& row = kReasonRows[static_cast<int>(reason)];
    return {row.errnoValue, platform::HostErrorOf(row.errnoValue, row.windowsError)};
}

std::uint32_t HostErrorFor(std::int32_t code, const SystemError& error) {
    if (error.hostError != 0) return error.hostError;
    // Every caller passes a code of the table.  Each row names both values
    // or neither, so windowsError never decides alone.
    const ErrorRow* row = FindErrorRow(code);
    if (VEK_ALWAYS(row != nullptr) && (row->errnoValue != 0 || row->windowsError != 0))
        return platform::HostErrorOf(row->errnoValue, row->windowsError);
    // A failure that the system should have explained but did not: never 0,
    // which would read as no failure at all.
    return platform::HostErrorOf(EIO, 31 /* ERROR_GEN_FAILURE */);
}

CtrlFailure LastCtrlFailure() {
    const std::uint64_t word = g_lastFailure.load(std::memory_order_relaxed);
    return {static_cast<std::int32_t>(static_cast<std::uint32_t>(word)),
            static_cast<int>(static_cast<std::uint32_t>(word >> 32))};
}

void RecordCtrlFailure(CtrlError code, const SystemError& error) {
    const std::uint64_t word =
        static_cast<std::uint64_t>(static_cast<std::uint32_t>(error.errnoValue)) << 32 |
        static_cast<std::uint32_t>(code);
    g_lastFailure.store(word, std::memory_order_relaxed);
    platform::SetThreadError(HostErrorFor(code, error));
}

void SetLastCtrlError(std::int32_t code) {
    g_lastFailure.store(static_cast<std::uint32_t>(code), std::memory_order_relaxed);
}

std::int32_t TakeLastCtrlError() {
    const std::uint64_t word = g_lastFailure.exchange(0, std::memory_order_relaxed);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(word));
}

void ReportUncodedFailure(const SystemError& error) {
    // Its callers pass the system's reason or a library reason, never a zero
    // host error; the table's fall-back keeps a failure from reading as none.
    platform::SetThreadError(VEK_ALWAYS(error.hostError != 0) ? error.hostError
                                                              : HostErrorFor(CTRL_ERR_NONE, error));
}

#ifdef _WIN32
// The Windows errors of the failure tables are the system's own numbers.
#define VEK_CHECK_WINDOWS_ERROR(name, code, message, errnoValue, windowsName, windowsNumber) \
    static_assert(windowsName == (windowsNumber), #windowsName);
#define VEK_CHECK_WINDOWS_REASON(name, errnoValue, windowsName, windowsNumber) \
    static_assert(windowsName == (windowsNumber), #windowsName);
VEK_CTRL_ERROR_MAP(VEK_CHECK_WINDOWS_ERROR)
VEK_CTRL_REASON_MAP(VEK_CHECK_WINDOWS_REASON)
#undef VEK_CHECK_WINDOWS_ERROR
#undef VEK_CHECK_WINDOWS_REASON
#endif

} // namespace vek
