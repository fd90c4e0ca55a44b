/*
 * Turns what the record library and the file system say about a control file into values, or into
 * a Failure or Interrupted with a readable message. The record library keeps the cause of its last
 * failing step, and FailureCause words it, so it has to run before another library call can
 * replace that cause. ReadRecord shows the usual order: look at what is at the path, read, then
 * word the failure. Ctrl-C links the lock-retry hook and FailureCause: the hook ends the lock
 * wait, and FailureCause then throws Interrupted.
 */
#include "control_file.h"

#include <cstring>
#include <filesystem>
#include <iostream>

#include "errors.h"
#include "interrupt.h"
#include "platform/platform.h"
#include "record/ctrl_file.h"
#include "text.h"

namespace vekctl {

namespace fs = std::filesystem;

Target MakeTarget(const std::string& path) { return {path, Printable(path)}; }

std::string FailureCause() {
    const auto [code, systemError] = vek::LastCtrlFailure();
    // A lock wait given up because of Ctrl-C (the retry hook said stop).
    if (code == vek::CTRL_ERR_LOCK && InterruptRequested())
        throw Interrupted("interrupted while waiting for the lock");
    std::string message = "code " + std::to_string(code) + ", ";
    // No system error behind a failed read means the read itself worked but ended early, so the
    // size is named, not an errno text.
    if (code == vek::CTRL_ERR_READ && systemError == 0) {
        message +=
            "short file: it holds fewer than " + std::to_string(sizeof(CtrlRecord)) + " bytes";
    } else if (code == vek::CTRL_ERR_WRITE && systemError == 0) {
        message +=
            "short write: fewer than " + std::to_string(sizeof(CtrlRecord)) + " bytes stored";
    } else {
        message += vek::CtrlErrorMessage(code);
        if (systemError != 0) message += std::string(": ") + std::strerror(systemError);
    }
    return message + " (" + vek::CtrlErrorName(code) + ")";
}

std::string LibraryFailure(const std::string& what, const Target& target) {
    return what + " " + target.shown + ": " + FailureCause();
}

namespace {

// The flag is static, so the notice appears once per process, however many reads of a long watch
// find the record locked. Returning false ends the wait.
bool OnLockRetry(int /*refusedAttempts*/) {
    static bool said = false;
    if (!said && !InterruptRequested()) {
        said = true;
        // The pauses lie between attempts, hence one fewer than the attempts; the division drops
        // any part of a second.
        std::cerr << "vekctl: record locked by another process, retrying for up to "
                  << (vek::kLockAttempts - 1) * vek::kLockPauseMs / 1000 << " s" << std::endl;
    }
    return !InterruptRequested();
}

} // namespace

void ReportLockWaits() { vek::SetLockRetryHook(OnLockRetry); }

// Only Missing counts as absent: a file this user may not open still exists, and opening it gives
// the more exact failure.
bool Exists(const std::string& path) {
    return vek::platform::CheckReadWriteAccess(path.c_str()) !=
           vek::platform::AccessResult::Missing;
}

std::string NotARegularFile(const std::string& path) {
    std::error_code ec;
    // status follows symbolic links, so a link to a regular file passes. On an error the answer is
    // empty too, which leaves the later open to say what is wrong.
    const fs::file_status status = fs::status(path, ec);
    if (ec || fs::is_regular_file(status)) return {};
    if (fs::is_directory(status)) return "a directory";
    if (fs::is_fifo(status)) return "a FIFO";
    if (fs::is_character_file(status) || fs::is_block_file(status)) return "a device";
    if (fs::is_socket(status)) return "a socket";
    return "not a regular file";
}

std::uintmax_t FileSize(const std::string& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

void RequireRecordFile(const Target& target) {
    if (!Exists(target.path)) throw Failure("no control file at " + target.shown);
    const std::string kind = NotARegularFile(target.path);
    if (!kind.empty()) throw Failure(target.shown + " is " + kind + ", not a control file");
}

void RefuseOtherFile(const Target& target, std::uintmax_t size, bool force, const char* refusing,
                     const char* forceDoes) {
    // With a record of 1752 bytes, sizes 0 and 1752 pass, while a file of 4096 bytes is refused
    // unless forced.
    if (size == 0 || size == sizeof(CtrlRecord) || force) return;
    const std::string record = std::to_string(sizeof(CtrlRecord));
    throw Failure(std::string("refusing to ") + refusing + " " + target.shown + ": it holds " +
                  std::to_string(size) + " bytes, neither 0 nor a record's " + record +
                  " (not a control file?); use --force to " + forceDoes + " its first " + record +
                  " bytes");
}

bool TryRead(const Target& target, CtrlRecord& record, vek::LoadOutcome* outcome) {
    // A local takes the outcome, so that callers may pass nullptr; it is handed on after a failed
    // read as well.
    vek::LoadOutcome how = vek::LoadOutcome::NotOpened;
    const bool ok =
        vek::LoadCtrlRecord(target.path.c_str(), &record, &how, vek::CtrlAccess::Inspect) == 0;
    if (outcome != nullptr) *outcome = how;
    return ok;
}

CtrlRecord ReadRecord(const Target& target) {
    RequireRecordFile(target);
    CtrlRecord record;
    if (!TryRead(target, record)) throw Failure(LibraryFailure("cannot read", target));
    return record;
}

std::string OwnerState(std::uint32_t pid) {
    // 0 stands for no owner and is never probed.
    if (pid == 0) return "no process";
    switch (vek::platform::ProbeProcess(pid)) {
    case vek::platform::ProcessState::Running:
        return "running";
    case vek::platform::ProcessState::RunningAsAnotherUser:
        return "running (another user's process)";
    case vek::platform::ProcessState::NotRunning:
        break;
    }
    return "not running";
}

} // namespace vekctl
