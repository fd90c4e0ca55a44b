#include "control_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "common/process_state.h"
#include "errors.h"
#include "interrupt.h"
#include "platform/platform.h"
#include "record/ctrl_file.h"
#include "system_text.h"
#include "text.h"

namespace vekctl {

namespace fs = std::filesystem;

Target MakeTarget(const std::string& path) { return {path, Printable(path)}; }

std::string FailureCause() {
    // The reason the failed call left for this thread (the Win32 error on
    // Windows), taken before anything here can change it.
    const std::uint32_t threadError = vek::platform::ThreadError();
    const auto [code, systemError] = vek::LastCtrlFailure();
    // A lock wait given up because of Ctrl-C (the retry hook said stop).
    if (code == vek::CTRL_ERR_LOCK && InterruptRequested())
        throw Interrupted("interrupted while waiting for the lock");
    std::string message = "code " + std::to_string(code) + ", ";
    if (code == vek::CTRL_ERR_READ && systemError == 0) {
        message +=
            "short file: it holds fewer than " + std::to_string(sizeof(CtrlRecord)) + " bytes";
    } else if (code == vek::CTRL_ERR_WRITE && systemError == 0) {
        message +=
            "short write: fewer than " + std::to_string(sizeof(CtrlRecord)) + " bytes stored";
    } else {
        message += vek::CtrlErrorMessage(code);
        if (systemError != 0) message += ": " + SystemErrorText(systemError, threadError);
    }
    return message + " (" + vek::CtrlErrorName(code) + ")";
}

std::string LibraryFailure(const std::string& what, const Target& target) {
    return what + " " + target.shown + ": " + FailureCause();
}

namespace {

bool OnLockRetry(int /*refusedAttempts*/) {
    static bool said = false;
    if (!said && !InterruptRequested()) {
        said = true;
        std::cerr << "vekctl: record locked by another process, retrying for up to "
                  << (vek::kLockAttempts - 1) * vek::kLockPauseMs / 1000 << " s" << std::endl;
    }
    return !InterruptRequested();
}

} // namespace

void ReportLockWaits() { vek::SetLockRetryHook(OnLockRetry); }

bool Exists(const std::string& path) {
    return vek::platform::CheckReadWriteAccess(path.c_str()) !=
           vek::platform::AccessResult::Missing;
}

std::string NotARegularFile(const std::string& path) {
    std::error_code ec;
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
    if (size == 0 || size == sizeof(CtrlRecord) || force) return;
    const std::string record = std::to_string(sizeof(CtrlRecord));
    throw Failure(std::string("refusing to ") + refusing + " " + target.shown + ": it holds " +
                  std::to_string(size) + " bytes, neither 0 nor a record's " + record +
                  " (not a control file?); use --force to " + forceDoes + " its first " + record +
                  " bytes");
}

bool TryRead(const Target& target, CtrlRecord& record, vek::LoadOutcome* outcome) {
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

std::string RecordSizeProblem(const Target& target, std::uintmax_t size) {
    const std::string record = std::to_string(sizeof(CtrlRecord));
    if (size < sizeof(CtrlRecord)) {
        return target.shown + " holds no whole record: " + std::to_string(size) +
               " bytes, fewer than a record's " + record;
    }
    if (size > sizeof(CtrlRecord)) {
        return target.shown + " holds " + std::to_string(size) + " bytes, more than a record's " +
               record + " (not a control file?)";
    }
    return {};
}

CtrlRecord ReadWholeRecord(const Target& target, bool partial) {
    RequireRecordFile(target);
    const int fd = vek::OpenAndLockCtrlFile(target.path.c_str(), vek::CtrlAccess::Inspect);
    if (fd < 0) throw Failure(LibraryFailure("cannot read", target));
    // Under the lock no transfer changes the file: its size and its bytes agree.
    const std::uintmax_t size = FileSize(target.path);
    CtrlRecord record;
    std::memset(&record, 0, sizeof record);
    const int got = vek::ReadCtrlRecord(fd, &record);
    vek::UnlockAndCloseCtrlFile(fd);
    if (got < 0) throw Failure(LibraryFailure("cannot read", target));
    // The bytes read tell a short file; the size, a longer one.
    const std::uintmax_t held = got < static_cast<int>(sizeof record)
                                    ? static_cast<std::uintmax_t>(got)
                                    : std::max<std::uintmax_t>(size, sizeof record);
    const std::string problem = RecordSizeProblem(target, held);
    if (problem.empty()) return record;
    if (!partial) throw NoWholeRecord(problem + "; --partial reads it anyway");
    if (got < static_cast<int>(sizeof record)) {
        std::cerr << "vekctl: note: " << problem << ": the bytes from " << got
                  << " on are read as zero (--partial)\n";
    } else {
        std::cerr << "vekctl: note: " << problem << ": only the first " << sizeof record
                  << " bytes are read (--partial)\n";
    }
    return record;
}

// The JSON input, read up to one byte past the limit (so /dev/zero or a huge
// file is refused after 64 KiB).
Json LoadJsonInput(const std::string& source) {
    const std::string name = source == "-" ? "standard input" : Printable(source);
    std::FILE* in = stdin;
    if (source != "-") {
        if (!Exists(source))
            throw InputError("cannot read the JSON input " + name + ": no such file");
        const std::string kind = NotARegularFile(source);
        if (kind == "a directory")
            throw InputError("cannot read the JSON input " + name + ": it is a directory");
        in = std::fopen(source.c_str(), "rb");
        if (in == nullptr) {
            throw InputError("cannot read the JSON input " + name + ": " + std::strerror(errno));
        }
    }
    std::string text;
    char buffer[4096];
    std::size_t got = 0;
    while (text.size() <= kMaxJsonInput && (got = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
        text.append(buffer, got);
    }
    const bool failed = std::ferror(in) != 0;
    if (in != stdin) std::fclose(in);
    if (failed && text.size() <= kMaxJsonInput)
        throw InputError("cannot read the JSON input " + name);
    return ParseJsonInput(text, name);
}

std::string OwnerState(std::uint32_t pid) {
    if (pid == 0) return "no process";
    switch (vek::process::Probe(pid)) {
    case vek::process::State::Running:
        return "running";
    case vek::process::State::RunningAsAnotherUser:
        return "running (another user's process)";
    case vek::process::State::Ended:
        return "not running (ended, not yet reaped)";
    case vek::process::State::None:
        break;
    }
    return "not running";
}

} // namespace vekctl
