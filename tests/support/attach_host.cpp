// Test host for client attach.  The attach tests copy this program into a
// directory of their own (the control file goes next to the executable) and
// run it; it performs the steps given on its command line and writes what it
// saw to RESULT_FILE as "key=value" lines.
//
//   vek_attach_host RESULT_FILE STEP...
//
// A step is OP or NAME:OP, with OP one of:
//   attach        DllVekCtrlInitClient; the first non-null result is kept as
//                 the handle of the later steps
//   get           DllVekCtrlGet through the handle
//   set N         DllVekCtrlSet through the handle: valueA = N, ownerPid our
//                 own id, keptValue 999 (the file's value must win)
//   snap          the control file's bytes, as hex (plain file read)
//   access        how the platform classifies the control file's access check
//   seterror N    failure code = N       setseq N   g_lastSequence = N
//   ownrecord N   writes a whole record naming this process's own id, with
//                 sequence N, into the control file (plain file write), as an
//                 ended process whose id has come round again left it
//   gate FILE     waits until FILE exists (at most a minute)
//   mark FILE     creates FILE
//   skippauses    the pauses between lock attempts return at once from now
//                 on (the host is built over the fault-injection variant of
//                 the library; nothing else of its fault plan is used)
// Several hosts started at once meet at a gate: the test creates the file
// when all have started, and learns through their marks how far they got.
//
// What a step saw is reported under its name ("write:set 5" reports
// write.result, write.rec.keptValue, ...); a step without a name goes by its
// number, counted from 1.  Names are unique, and "start" is taken: before the
// steps the host writes pid=, exe=, on POSIX uid= and euid= (the tests start
// it as another user, see ChildUser in test_support.h), and the starting
// state under "start".
// After every step S: S.op, S.ms (how long it took), S.locks and S.pauses
// (the lock attempts and the pauses between them that the step made),
// S.result, S.handle (text of the kept handle), S.global (g_ctrlFilePath),
// S.error, S.sequence, and for attach S.null and S.is_global.  attach, get and set also report
// S.reason: errno (POSIX) or GetLastError() (Windows) right after the call,
// which was set to 4321 before it.  "done=1" ends a complete run.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "channel/attach.h"
#include "channel/exchange.h"
#include "common/fault_plan.h"
#include "platform/platform.h"
#include "record/ctrl_file.h"
#include "vek_ctrl.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <unistd.h>
#endif

namespace {

// Where a host finds the reason for a failed call.
constexpr unsigned long kCallersValue = 4321;
void SetReason(unsigned long value) {
#ifdef _WIN32
    SetLastError(value);
#else
    errno = static_cast<int>(value);
#endif
}
unsigned long Reason() {
#ifdef _WIN32
    return GetLastError();
#else
    return static_cast<unsigned long>(errno);
#endif
}

std::string Hex(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "missing";
    static const char digits[] = "0123456789abcdef";
    std::string out;
    char c;
    while (in.get(c)) {
        const auto b = static_cast<unsigned char>(c);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

const char* AccessName(vek::platform::AccessResult r) {
    switch (r) {
    case vek::platform::AccessResult::Accessible:
        return "accessible";
    case vek::platform::AccessResult::Missing:
        return "missing";
    case vek::platform::AccessResult::Other:
        return "other";
    }
    return "?";
}

int Usage() {
    std::fprintf(stderr, "usage: vek_attach_host RESULT_FILE [NAME:]OP...\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    std::ofstream out(argv[1], std::ios::trunc);
    if (!out) {
        std::perror(argv[1]);
        return 3;
    }
    int i = 2;
#ifndef _WIN32
    out << "uid=" << getuid() << "\neuid=" << geteuid() << "\n";
#endif

    char exe[vek::kExecutablePathSize];
    out << "pid=" << vek::platform::CurrentProcessId() << "\n";
    out << "exe=" << (vek::platform::ExecutablePath(exe, sizeof exe) ? exe : "") << "\n";

    const char* handle = nullptr;
    auto state = [&](const std::string& step) {
        out << step << ".handle=" << (handle ? handle : "") << "\n"
            << step << ".global=" << vek::g_ctrlFilePath << "\n"
            << step << ".error=" << vek::LastCtrlError() << "\n"
            << step << ".sequence=" << vek::g_lastSequence.load() << "\n";
    };
    std::set<std::string> names = {"start"};
    state("start");

    for (int count = 1; i < argc; ++count, ++i) {
        const std::string word = argv[i];
        const auto colon = word.find(':');
        const bool named = colon != std::string::npos;
        const std::string step = named ? word.substr(0, colon) : std::to_string(count);
        const std::string op = named ? word.substr(colon + 1) : word;
        if (step.empty() || step.find('=') != std::string::npos || !names.insert(step).second) {
            std::fprintf(stderr, "step name \"%s\" is empty, holds '=' or is used twice\n",
                         step.c_str());
            return 2;
        }
        out << step << ".op=" << op << "\n";
        vek::fault::ResetCounts();
        const auto started = std::chrono::steady_clock::now();
        auto argument = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs an argument\n", op.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        auto number = [&] { return std::strtoll(argument().c_str(), nullptr, 0); };
        const char* path = handle ? handle : vek::g_ctrlFilePath;
        if (op == "attach") {
            SetReason(kCallersValue);
            const char* h = DllVekCtrlInitClient();
            const unsigned long reason = Reason();
            out << step << ".reason=" << reason << "\n";
            out << step << ".null=" << (h == nullptr) << "\n"
                << step << ".is_global=" << (h == vek::g_ctrlFilePath) << "\n"
                << step << ".result=" << (h ? h : "") << "\n";
            if (handle == nullptr) handle = h;
        } else if (op == "get" || op == "set") {
            CtrlRecord record;
            std::memset(&record, 0, sizeof record);
            int result;
            if (op == "get") {
                SetReason(kCallersValue);
                result = DllVekCtrlGet(path, &record);
            } else {
                record.ownerPid = vek::platform::CurrentProcessId();
                record.valueA = static_cast<std::int32_t>(number());
                record.keptValue = 999;
                std::memset(record.starMark, '*', sizeof record.starMark);
                SetReason(kCallersValue);
                result = DllVekCtrlSet(path, &record);
            }
            const unsigned long reason = Reason();
            out << step << ".reason=" << reason << "\n";
            out << step << ".result=" << result << "\n"
                << step << ".rec.sequence=" << record.sequence << "\n"
                << step << ".rec.keptValue=" << record.keptValue << "\n"
                << step << ".rec.valueA=" << record.valueA << "\n"
                << step << ".rec.ownerPid=" << record.ownerPid << "\n";
        } else if (op == "snap") {
            out << step << ".result=" << Hex(path) << "\n";
        } else if (op == "access") {
            out << step << ".result=" << AccessName(vek::platform::CheckReadWriteAccess(path))
                << "\n";
        } else if (op == "ownrecord") {
            CtrlRecord record;
            vek::BuildInitialRecord(&record, vek::platform::CurrentProcessId());
            record.sequence = static_cast<std::int32_t>(number());
            record.valueA = 5; // not an initial record: attach must write one
            char own[vek::kCtrlFilePathSize];
            const bool placed = vek::ResolveCtrlFilePath(own);
            std::ofstream file(placed ? own : "", std::ios::binary | std::ios::trunc);
            file.write(reinterpret_cast<const char*>(&record), sizeof record);
            out << step << ".result=" << (placed && file.good()) << "\n";
        } else if (op == "gate") {
            const std::string name = argument();
            const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            bool open = false;
            while (!(open = std::ifstream(name).good()) && std::chrono::steady_clock::now() < until)
                vek::platform::SleepMilliseconds(1);
            out << step << ".result=" << open << "\n";
        } else if (op == "mark") {
            out << step << ".result=" << std::ofstream(argument()).good() << "\n";
        } else if (op == "skippauses") {
            vek::fault::SkipPauses(true);
        } else if (op == "seterror") {
            vek::SetLastCtrlError(static_cast<std::int32_t>(number()));
        } else if (op == "setseq") {
            vek::g_lastSequence.store(
                static_cast<std::int32_t>(static_cast<std::uint32_t>(number())));
        } else {
            std::fprintf(stderr, "unknown step %s\n", op.c_str());
            return 2;
        }
        out << step << ".ms="
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - started)
                   .count()
            << "\n"
            << step << ".locks=" << vek::fault::Calls(vek::fault::Kind::Lock) << "\n"
            << step << ".pauses=" << vek::fault::Calls(vek::fault::Kind::Pause) << "\n";
        state(step);
    }
    out << "done=1\n";
    out.close();
    return out ? 0 : 6;
}
