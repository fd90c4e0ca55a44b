#include "control_file.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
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
#include "vek_ctrl_watch.h"
#include "watch/record_read.h"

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

// How long a command waits for a record locked by another process: what a
// transfer's ten attempts wait, the reads too.
constexpr int kLockWaitMs = (vek::kLockAttempts - 1) * static_cast<int>(vek::kLockPauseMs);

// Said once, at the first lock wait of a write or a read.
void SayLockWait() {
    static bool said = false;
    if (!said && !InterruptRequested()) {
        said = true;
        std::cerr << "vekctl: record locked by another process, retrying for up to "
                  << kLockWaitMs / 1000 << " s" << std::endl;
    }
}

bool OnLockRetry(int /*refusedAttempts*/) {
    SayLockWait();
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

namespace {

// A transfer holds the lock for some microseconds: a read that waits longer
// than this says so.
constexpr int kQuietWaitMs = 100;
// The slices of a longer wait, after each of which Ctrl-C is looked at.
constexpr int kWaitSliceMs = 100;

} // namespace

int Observed::Code() const {
    if (Whole()) return 0;
    if (count >= 0) return vek::CTRL_ERR_READ;
    if (error == ETIMEDOUT || error == EINTR) return vek::CTRL_ERR_LOCK;
    // A read request's own failures; every other one is the open's.
    if (error == EIO || error == EOVERFLOW) return vek::CTRL_ERR_READ;
    return vek::CTRL_ERR_OPEN;
}

std::string Observed::Cause() const {
    const int code = Code();
    if (error == EINTR && InterruptRequested())
        throw Interrupted("interrupted while waiting for the lock");
    std::string message = "code " + std::to_string(code) + ", ";
    if (count >= 0) {
        message +=
            "short file: it holds fewer than " + std::to_string(sizeof(CtrlRecord)) + " bytes";
    } else if (code == vek::CTRL_ERR_LOCK) {
        message += "the record stayed locked for " + std::to_string(kLockWaitMs / 1000) + " s";
    } else {
        message += vek::CtrlErrorMessage(code) + std::string(": ") + std::strerror(error);
    }
    return message + " (" + vek::CtrlErrorName(code) + ")";
}

Observed ObserveRecord(const Target& target, CtrlRecord& record) {
    const auto started = std::chrono::steady_clock::now();
    int limit = kQuietWaitMs;
    for (;;) {
        const int count = VekCtrlWatchRead(target.path.c_str(), &record, limit);
        if (count >= 0) return {count, 0};
        const int error =
            vek::watch::reading::ErrnoOf(static_cast<int>(vek::platform::ThreadError()));
        if (error != ETIMEDOUT) return {-1, error};
        if (InterruptRequested()) return {-1, EINTR};
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - started)
                                .count();
        if (waited >= kLockWaitMs) return {-1, ETIMEDOUT};
        SayLockWait();
        limit = static_cast<int>(std::min<long long>(kWaitSliceMs, kLockWaitMs - waited));
    }
}

CtrlRecord ReadWholeRecord(const Target& target, bool partial) {
    RequireRecordFile(target);
    // Transfers write the record in place and never change the size of a
    // file that holds one.
    const std::uintmax_t size = FileSize(target.path);
    CtrlRecord record;
    const Observed read = ObserveRecord(target, record);
    if (read.count < 0) throw Failure("cannot read " + target.shown + ": " + read.Cause());
    const int got = read.count;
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
