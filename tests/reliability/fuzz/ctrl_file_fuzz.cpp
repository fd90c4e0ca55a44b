// libFuzzer target: arbitrary control-file contents and lengths through Get,
// Set and attach's check of the previous record.  The input is the file; the
// checks are the library's rules, and any breach traps.
//
// Attach finds its file next to the executable, so the target works on
// vek_ctrl.tmp in its own directory; run one fuzzer per directory.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "channel/attach.h"
#include "channel/exchange.h"
#include "common/process_state.h"
#include "platform/platform.h"
#include "record/ctrl_file.h"
#include "vek_ctrl.h"

namespace {

constexpr std::size_t kMaxFile = 2 * CTRL_RECORD_SIZE + 64;

[[noreturn]] void Breach(const char* what) {
    std::fprintf(stderr, "rule broken: %s\n", what);
    std::abort();
}
void Expect(bool ok, const char* what) {
    if (!ok) Breach(what);
}

const std::string& ControlPath() {
    static const std::string path = [] {
        char exe[4096];
        if (!vek::platform::ExecutablePath(exe, sizeof exe)) Breach("no executable path");
        std::string s(exe);
        return s.substr(0, s.rfind('/') + 1) + "vek_ctrl.tmp";
    }();
    return path;
}

void PutFile(const std::uint8_t* data, std::size_t size) {
    const int fd = open(ControlPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    Expect(fd >= 0, "cannot open the control file");
    Expect(size == 0 || pwrite(fd, data, size, 0) == static_cast<ssize_t>(size), "cannot write it");
    Expect(ftruncate(fd, static_cast<off_t>(size)) == 0, "cannot cut it");
    close(fd);
}

// The file's bytes into `out` (kMaxFile + 1 bytes); returns the length.
std::size_t GetFile(std::uint8_t* out) {
    const int fd = open(ControlPath().c_str(), O_RDONLY | O_CLOEXEC);
    Expect(fd >= 0, "the control file is gone");
    const ssize_t n = pread(fd, out, kMaxFile + 1, 0);
    close(fd);
    Expect(n >= 0, "cannot read the control file");
    return static_cast<std::size_t>(n);
}

void ExpectFile(const std::uint8_t* bytes, std::size_t size, const char* what) {
    static std::uint8_t now[kMaxFile + 1];
    Expect(GetFile(now) == size && std::memcmp(now, bytes, size) == 0, what);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxFile) return 0;
    const char* path = ControlPath().c_str();
    const bool whole = size >= CTRL_RECORD_SIZE;
    CtrlRecord fileRecord;
    if (whole) std::memcpy(&fileRecord, data, sizeof fileRecord);
    static std::uint8_t expected[kMaxFile];

    // Get: a whole record comes back as it is and hands on its number; a
    // short file fills only what it holds and changes no number.
    PutFile(data, size);
    vek::g_lastSequence.store(77);
    vek::SetLastCtrlError(0);
    CtrlRecord record;
    std::memset(&record, 0xA5, sizeof record);
    const int got = DllVekCtrlGet(path, &record);
    Expect(got == (whole ? 0 : -1), "Get result");
    if (whole) {
        Expect(std::memcmp(&record, data, sizeof record) == 0, "Get returned other bytes");
        Expect(vek::g_lastSequence.load() == fileRecord.sequence,
               "Get did not take the number over");
    } else {
        Expect(vek::LastCtrlError() == vek::CTRL_ERR_READ, "short Get code");
        Expect(vek::g_lastSequence.load() == 77, "short Get changed the number");
        Expect(size == 0 || std::memcmp(&record, data, size) == 0, "short Get bytes");
        const auto* r = reinterpret_cast<const std::uint8_t*>(&record);
        for (std::size_t i = size; i < sizeof record; ++i)
            Expect(r[i] == 0xA5, "short Get wrote past the data");
    }
    ExpectFile(data, size, "Get changed the file");

    // Set: replaces bytes 0..1751 only, keptValue from the file, next number.
    PutFile(data, size);
    vek::g_lastSequence.store(-1); // wraps to 0
    vek::SetLastCtrlError(0);
    CtrlRecord mine;
    for (std::size_t i = 0; i < sizeof mine; ++i)
        reinterpret_cast<std::uint8_t*>(&mine)[i] = static_cast<std::uint8_t>(i * 7 + size);
    const CtrlRecord before = mine;
    const int set = DllVekCtrlSet(path, &mine);
    Expect(set == (whole ? 0 : -1), "Set result");
    std::memcpy(expected, data, size);
    if (whole) {
        CtrlRecord want = before;
        want.keptValue = fileRecord.keptValue;
        want.sequence = 0;
        Expect(std::memcmp(&mine, &want, sizeof mine) == 0, "Set's record in place");
        std::memcpy(expected, &want, sizeof want);
    } else {
        Expect(std::memcmp(&mine, &before, sizeof mine) == 0, "a failed Set touched the record");
        Expect(vek::LastCtrlError() == vek::CTRL_ERR_READ, "short Set code");
    }
    ExpectFile(expected, size, "Set wrote other bytes than bytes 0..1751");

    // Attach: a whole previous record whose owner runs refuses; otherwise the
    // file takes the client's initial record and keeps everything after it.
    PutFile(data, size);
    vek::g_lastSequence.store(5);
    vek::SetLastCtrlError(0);
    // This process's own id names nobody until it has attached.
    const bool ownLeftOver =
        fileRecord.ownerPid == vek::platform::CurrentProcessId() && !vek::g_attached.load();
    auto recordedOwnerRuns = [&] {
        return whole && !ownLeftOver && vek::process::Runs(fileRecord.ownerPid);
    };
    const bool ownerRuns = recordedOwnerRuns();
    const char* handle = DllVekCtrlInitClient();
    if (ownerRuns != recordedOwnerRuns()) return 0; // it came or went meanwhile
    if (ownerRuns) {
        Expect(handle == nullptr, "attach over a running owner");
        Expect(vek::LastCtrlError() == vek::CTRL_ERR_OWNER_ALIVE, "refused attach code");
        Expect(vek::g_lastSequence.load() == fileRecord.sequence, "refused attach number");
        ExpectFile(data, size, "a refused attach changed the file");
    } else {
        Expect(handle == vek::g_ctrlFilePath, "attach refused");
        CtrlRecord initial;
        vek::BuildInitialRecord(&initial, vek::platform::CurrentProcessId());
        initial.sequence = static_cast<std::int32_t>(
            static_cast<std::uint32_t>(whole ? fileRecord.sequence : 5) + 1u);
        Expect(vek::g_lastSequence.load() == initial.sequence, "attach number");
        const std::size_t length = whole ? size : sizeof initial;
        std::memcpy(expected, data, size);
        std::memcpy(expected, &initial, sizeof initial);
        ExpectFile(expected, length, "attach wrote other bytes than the initial record");
    }
    return 0;
}
