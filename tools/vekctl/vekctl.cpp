// vekctl: inspect, change and follow a control file from the shell.
//
//   vekctl show  PATH [--json] [--raw]
//   vekctl set   PATH FIELD=VALUE... [--from-json FILE|-]
//   vekctl watch PATH [--interval MS] [--count N] [--json]
//   vekctl wait  PATH --after SEQ [--timeout S] [--interval MS]
//   vekctl check PATH
//   vekctl init  PATH [--force] [--owner PID]
//
// Exit status: 0 success, 1 the operation failed, 2 bad usage or bad input.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "channel/attach.h"
#include "channel/exchange.h"
#include "platform/platform.h"
#include "record/ctrl_file.h"
#include "record_fields.h"
#include "vek_ctrl.h"

// The library's version, from the header.
#define VEKCTL_VERSION VEK_CTRL_VERSION_STRING

namespace vekctl {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The operation failed (exit status 1).
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

volatile std::sig_atomic_t g_interrupted = 0;
extern "C" void OnInterrupt(int) { g_interrupted = 1; }

// The library's failure code in words.
std::string Cause(std::int32_t code) {
    switch (code) {
    case vek::CTRL_ERR_OPEN: return "could not open or create the file";
    case vek::CTRL_ERR_OWNER_ALIVE: return "owner still running";
    case vek::CTRL_ERR_READ: return "file shorter than a record (fewer than 1752 bytes read)";
    case vek::CTRL_ERR_WRITE: return "write came up short (fewer than 1752 bytes written)";
    case vek::CTRL_ERR_BAD_FILE: return "no valid file descriptor";
    case vek::CTRL_ERR_LOCK: return "record locked by another process after ten attempts";
    default: return "unknown failure";
    }
}

// "<what> PATH: <cause> (code N)", with the system's word for open failures.
std::string LibraryFailure(const std::string& what, const std::string& path, int savedErrno) {
    const std::int32_t code = vek::LastCtrlError();
    // Code 4 covers a read that failed outright as well as a short file; the
    // system's error tells the two apart.
    const std::string cause = code == vek::CTRL_ERR_READ && savedErrno != 0
                                  ? "the record could not be read"
                                  : Cause(code);
    std::string message = what + " " + path + ": " + cause + " (code " + std::to_string(code) + ")";
    if ((code == vek::CTRL_ERR_OPEN || code == vek::CTRL_ERR_READ) && savedErrno != 0) {
        message += ": " + std::string(std::strerror(savedErrno));
    }
    return message;
}

bool Exists(const std::string& path) {
    return vek::platform::CheckReadWriteAccess(path.c_str()) != vek::platform::AccessResult::Missing;
}

// Read-only commands must not leave an empty file behind, which a Get on a
// missing path would do.
void RequireExisting(const std::string& path) {
    if (!Exists(path)) throw Failure("no control file at " + path);
}

// One Get; false with the failure code left in g_lastError.
bool TryRead(const std::string& path, CtrlRecord& record, int& savedErrno,
             vek::LoadOutcome* outcome = nullptr) {
    vek::g_lastError.store(0);
    errno = 0;
    vek::LoadOutcome how = vek::LoadOutcome::NotOpened;
    const bool ok = vek::GetCtrlRecord(path.c_str(), &record, &how) == 0;
    // A short file is no system error, whatever an earlier refused lock
    // attempt left in errno.
    savedErrno = how == vek::LoadOutcome::Short ? 0 : errno;
    if (outcome != nullptr) *outcome = how;
    return ok;
}

CtrlRecord ReadRecord(const std::string& path) {
    RequireExisting(path);
    CtrlRecord record;
    int savedErrno = 0;
    if (!TryRead(path, record, savedErrno)) throw Failure(LibraryFailure("cannot read", path, savedErrno));
    return record;
}

std::string Pad(const std::string& name) {
    std::string s = name;
    s.resize(11, ' ');
    return s;
}

std::string OwnerState(std::uint32_t pid) {
    if (pid == 0) return "no process";
    return vek::platform::ProcessIsRunning(pid) ? "running" : "not running";
}

// Interruptible pause.
void Pause(unsigned milliseconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!g_interrupted) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) break;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            end - now, std::chrono::milliseconds(20)));
    }
}

// --- show --------------------------------------------------------------------

void PrintRaw(const CtrlRecord& record) {
    const auto* p = reinterpret_cast<const unsigned char*>(&record);
    for (std::size_t line = 0; line < sizeof record; line += 16) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%06zx ", line);
        std::string hex = buf, text;
        for (std::size_t i = line; i < line + 16; ++i) {
            if (i < sizeof record) {
                std::snprintf(buf, sizeof buf, " %02x", p[i]);
                hex += buf;
                text += (p[i] >= 0x20 && p[i] < 0x7F) ? static_cast<char>(p[i]) : '.';
            } else {
                hex += "   ";
            }
        }
        std::cout << hex << "  |" << text << "|\n";
    }
}

int Show(const std::string& path, bool json, bool raw) {
    const CtrlRecord record = ReadRecord(path);
    if (json) {
        std::cout << ToJson(record).dump(2) << "\n";
    } else if (raw) {
        PrintRaw(record);
    } else {
        for (const Field& f : kFields) {
            std::string value = FormatField(record, f);
            if (f.kind == FieldKind::U32) value += " (" + OwnerState(ReadU32(record, f)) + ")";
            std::cout << Pad(f.name) << value << "\n";
        }
    }
    return kExitOk;
}

// --- set ---------------------------------------------------------------------

Json LoadJson(const std::string& source) {
    std::string text;
    if (source == "-") {
        std::ostringstream all;
        all << std::cin.rdbuf();
        text = all.str();
    } else {
        std::ifstream in(source, std::ios::binary);
        if (!in) throw InputError("cannot read the JSON input " + source);
        std::ostringstream all;
        all << in.rdbuf();
        text = all.str();
    }
    try {
        return Json::parse(text);
    } catch (const Json::exception& e) {
        // A syntax error, or a number beyond what the parser can hold (1e400).
        throw InputError("malformed JSON in " + std::string(source == "-" ? "standard input" : source) +
                         ": " + e.what());
    }
}

struct Assignment {
    const Field* field;
    std::string value;
};

std::vector<Assignment> ParseAssignments(const std::vector<std::string>& args) {
    std::vector<Assignment> out;
    for (const std::string& arg : args) {
        const auto eq = arg.find('=');
        if (eq == std::string::npos || eq == 0) {
            throw InputError("expected FIELD=VALUE, got \"" + arg + "\"");
        }
        const std::string name = arg.substr(0, eq);
        const Field* field = FindField(name);
        if (field == nullptr) {
            std::string known;
            for (const Field& f : kFields) known += (known.empty() ? "" : ", ") + std::string(f.name);
            throw InputError("unknown field \"" + name + "\" (fields: " + known + ")");
        }
        out.push_back({field, arg.substr(eq + 1)});
    }
    return out;
}

int Set(const std::string& path, const std::vector<std::string>& args, const std::string& jsonSource) {
    if (args.empty() && jsonSource.empty()) {
        throw InputError("nothing to set: give FIELD=VALUE assignments or --from-json");
    }
    // Everything the user gave is checked before the file is touched.
    Json json;
    if (!jsonSource.empty()) json = LoadJson(jsonSource);
    const std::vector<Assignment> assignments = ParseAssignments(args);
    {
        CtrlRecord scratch{};
        std::vector<std::string> ignored;
        if (!jsonSource.empty()) ApplyJson(scratch, json, &ignored);
        for (const Assignment& a : assignments) AssignFromText(scratch, *a.field, a.value);
    }

    const CtrlRecord before = ReadRecord(path);
    CtrlRecord record = before;
    std::vector<std::string> ignored;
    if (!jsonSource.empty()) ApplyJson(record, json, &ignored);
    for (const Assignment& a : assignments) AssignFromText(record, *a.field, a.value);

    const std::vector<Change> changes = Diff(before, record);
    errno = 0;
    if (vek::SetCtrlRecord(path.c_str(), &record) != 0) {
        throw Failure(LibraryFailure("cannot write", path, errno));
    }
    for (const Change& c : changes) std::cout << c.field->name << ": " << c.before << " -> " << c.after << "\n";
    if (changes.empty()) std::cout << "no field changed\n";
    std::cout << "sequence " << record.sequence << " stamped; keptValue " << record.keptValue
              << " carried over from the file\n";
    // A sequence in the input is simply replaced (every record read back from
    // show --json carries one); a keptValue that did not make it is worth a note.
    for (const std::string& entry : ignored) {
        const auto eq = entry.find('=');
        const std::string name = entry.substr(0, eq);
        const std::string given = entry.substr(eq + 1);
        const std::string written = std::to_string(record.keptValue);
        if (name == "keptValue" && given != written) {
            std::cerr << "vekctl: note: " << name << " " << given << " from the JSON input was not written ("
                      << FindField(name)->notSettable << "); the file holds " << written << "\n";
        }
    }
    return kExitOk;
}

// --- watch and wait ----------------------------------------------------------------

// Reports a failed poll once per streak of the same failure.
class PollErrors {
public:
    void Report(const std::string& command, const std::string& path, int savedErrno) {
        const std::int32_t code = vek::LastCtrlError();
        if (code == last_) return;
        last_ = code;
        std::cerr << "vekctl: " << command << ": " << LibraryFailure("cannot read", path, savedErrno)
                  << "; still trying\n";
    }
    void Clear() { last_ = 0; }

private:
    std::int32_t last_ = 0;
};

int Watch(const std::string& path, unsigned interval, unsigned count, bool json) {
    CtrlRecord last = ReadRecord(path);
    if (json) {
        std::cout << Json{{"sequence", last.sequence}, {"record", ToJson(last)}}.dump() << std::endl;
    } else {
        std::cout << "watching " << path << " at sequence " << last.sequence
                  << " (Ctrl-C to stop)" << std::endl;
    }
    unsigned seen = 0;
    PollErrors errors;
    while (!g_interrupted && (count == 0 || seen < count)) {
        Pause(interval);
        if (g_interrupted) break;
        if (!Exists(path)) throw Failure("the control file at " + path + " is gone");
        CtrlRecord now;
        int savedErrno = 0;
        if (!TryRead(path, now, savedErrno)) {
            errors.Report("watch", path, savedErrno);
            continue;
        }
        errors.Clear();
        if (std::memcmp(&now, &last, sizeof now) == 0) continue;
        const std::vector<Change> changes = Diff(last, now);
        if (json) {
            Json diff = Json::object();
            for (const Change& c : changes) {
                diff[c.field->name] = {{"old", FieldToJson(last, *c.field)}, {"new", FieldToJson(now, *c.field)}};
            }
            std::cout << Json{{"sequence", now.sequence}, {"changes", diff}}.dump() << std::endl;
        } else {
            std::cout << "sequence " << now.sequence << ":\n";
            for (const Change& c : changes) {
                std::cout << "  " << c.field->name << ": " << c.before << " -> " << c.after << "\n";
            }
            std::cout << std::flush;
        }
        last = now;
        ++seen;
    }
    if (g_interrupted) std::cerr << "vekctl: watch stopped after " << seen << " change(s)\n";
    return kExitOk;
}

int Wait(const std::string& path, std::int32_t after, double timeout, unsigned interval) {
    RequireExisting(path);
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(timeout));
    PollErrors errors;
    bool everRead = false;
    for (;;) {
        if (!Exists(path)) throw Failure("the control file at " + path + " is gone");
        CtrlRecord now;
        int savedErrno = 0;
        if (TryRead(path, now, savedErrno)) {
            everRead = true;
            errors.Clear();
            if (now.sequence != after) {
                std::cout << now.sequence << std::endl;
                return kExitOk;
            }
        } else if (vek::LastCtrlError() == vek::CTRL_ERR_OPEN) {
            throw Failure(LibraryFailure("cannot read", path, savedErrno));
        } else {
            errors.Report("wait", path, savedErrno);
        }
        if (g_interrupted) throw Failure("interrupted while waiting for a sequence other than " +
                                         std::to_string(after));
        if (timeout > 0 && std::chrono::steady_clock::now() >= deadline) {
            std::ostringstream s;
            s << "timed out after " << timeout << " s waiting for a sequence other than " << after;
            s << (everRead ? " (the record still has it)" : " (the record could not be read)");
            throw Failure(s.str());
        }
        unsigned pause = interval;
        if (timeout > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() < static_cast<long long>(pause)) pause = static_cast<unsigned>(std::max<long long>(left.count(), 0));
        }
        Pause(pause);
    }
}

// --- check and init ----------------------------------------------------------------

int Check(const std::string& path) {
    RequireExisting(path);
    vek::g_lastError.store(0);
    errno = 0;
    if (vek::InitServer(path.c_str()) != 0) {
        // The check creates nothing, so its code 1 means "cannot be opened for update".
        const int savedErrno = errno;
        std::string message = "check failed for " + path + ": cannot open it for reading and writing (code " +
                              std::to_string(vek::LastCtrlError()) + ")";
        if (savedErrno != 0) message += ": " + std::string(std::strerror(savedErrno));
        throw Failure(message);
    }
    std::cout << path << ": ok (exists and can be opened for reading and writing)\n";
    return kExitOk;
}

int Init(const std::string& path, bool force, std::uint32_t owner) {
    if (Exists(path)) {
        CtrlRecord previous;
        int savedErrno = 0;
        vek::LoadOutcome outcome = vek::LoadOutcome::NotOpened;
        if (TryRead(path, previous, savedErrno, &outcome)) {
            // As a client's attach does: the new record continues the file's numbering
            // (the Get has taken its sequence over) and a running owner keeps the file.
            if (vek::platform::ProcessIsRunning(previous.ownerPid)) {
                if (!force) {
                    throw Failure("refusing to initialise " + path + ": " + Cause(vek::CTRL_ERR_OWNER_ALIVE) +
                                  " (code 2): process " + std::to_string(previous.ownerPid) +
                                  " is recorded in ownerPid; use --force to overwrite");
                }
                std::cerr << "vekctl: note: replacing the record of running owner "
                          << previous.ownerPid << " (--force)\n";
            }
        } else if (outcome != vek::LoadOutcome::Short) {
            // Not opened, not locked or not readable: the owner is unknown.
            throw Failure(LibraryFailure("cannot read", path, savedErrno));
        }
        // A file shorter than a record names no owner: it is simply filled.
    }
    CtrlRecord record;
    vek::BuildInitialRecord(&record, owner);
    errno = 0;
    if (vek::PutCtrlRecord(path.c_str(), &record) != 0) {
        throw Failure(LibraryFailure("cannot write", path, errno));
    }
    std::cout << "initial record written to " << path << ": ownerPid " << record.ownerPid << ", sequence "
              << record.sequence << "\n";
    return kExitOk;
}

std::string ValueRules() {
    std::ostringstream s;
    s << "Fields (offset, size, kind):\n";
    for (const Field& f : kFields) {
        const char* kind = f.kind == FieldKind::U32   ? "unsigned 32-bit integer"
                           : f.kind == FieldKind::I32 ? "signed 32-bit integer"
                           : f.kind == FieldKind::Text ? "text"
                                                       : "bytes (hex)";
        char line[128];
        std::snprintf(line, sizeof line, "  %-10s %5zu %4zu  %s%s\n", f.name, f.offset, f.size, kind,
                      f.notSettable != nullptr ? ", cannot be set" : "");
        s << line;
    }
    return s.str();
}

int Run(int argc, char** argv) {
    CLI::App app{"Inspect, change and follow a vek_ctrl control file (a 1752-byte record).\n"
                 "Exit status: 0 success, 1 the operation failed, 2 bad usage or bad input.",
                 "vekctl"};
    app.set_version_flag("--version", std::string("vekctl ") + VEKCTL_VERSION);
    app.require_subcommand(1);
    // Paths such as /tmp/vek_ctrl.tmp are paths, not "/option"s, on Windows too
    // (set before the subcommands, which inherit it).
    app.allow_windows_style_options(false);
    app.footer(ValueRules());

    std::string path;
    auto addPath = [&path](CLI::App* cmd) {
        cmd->add_option("PATH", path, "the control file (e.g. .../vek_ctrl.tmp)")->required();
    };

    bool json = false, raw = false;
    CLI::App* show = app.add_subcommand(
        "show", "Read the record (a Get) and print every field by name. Never creates a file.");
    addPath(show);
    auto* jsonFlag = show->add_flag("--json", json, "one JSON object of all fields, as set --from-json reads it");
    show->add_flag("--raw", raw, "hex dump of the 1752 bytes")->excludes(jsonFlag);
    show->footer("Texts are printed up to their first NUL (or the field's end) with other bytes escaped;\n"
                 "freeArea shows only its stretch from the first to the last non-zero byte.");

    std::vector<std::string> assignments;
    std::string jsonSource;
    CLI::App* set = app.add_subcommand(
        "set", "Read the record, change the named fields and write it back with a Set; prints the "
               "sequence number the Set stamped.");
    addPath(set);
    set->add_option("FIELD=VALUE", assignments, "fields to change");
    set->add_option("--from-json", jsonSource,
                    "take fields from a JSON object (a file, or - for standard input), as show --json prints it");
    set->footer(
        ValueRules() +
        "\nValues:\n"
        "  integers  decimal within the field's range, or 0x and up to 8 hex digits (the 32-bit pattern)\n"
        "  texts     the bytes as given, no escapes; a shorter text is NUL-padded to the field's end,\n"
        "            a text of exactly the field's length is stored without a NUL\n"
        "  bytes     hex digits, two per byte; fewer bytes than the field are zero-padded to its end\n"
        "keptValue and sequence cannot be set: a Set carries keptValue over from the file and stamps\n"
        "sequence itself.  In --from-json input these two keys are accepted and ignored (a note says so\n"
        "when keptValue differs from the file's), keys left out keep the record's values, and FIELD=VALUE\n"
        "assignments are applied after the JSON.  In JSON, a text is a string with one character\n"
        "U+0000..U+00FF per byte.  The record is read and written back whole: a write by the other side\n"
        "between the two is replaced (all but keptValue).  Bad input changes nothing.");

    unsigned interval = 500, count = 0;
    bool watchJson = false;
    CLI::App* watch = app.add_subcommand(
        "watch", "Poll with Get and print each new sequence number with the fields that changed "
                 "(old -> new). Stops on Ctrl-C or after --count changes.");
    addPath(watch);
    watch->add_option("--interval", interval, "milliseconds between polls (default 500)")
        ->check(CLI::Range(1u, 3600000u));
    watch->add_option("--count", count, "stop after this many changes (default: until Ctrl-C)");
    watch->add_flag("--json", watchJson,
                    "one JSON object per line: first {sequence, record}, then {sequence, changes: "
                    "{field: {old, new}}}");

    std::string after;
    double timeout = 0;
    unsigned waitInterval = 100;
    CLI::App* wait = app.add_subcommand(
        "wait", "Wait until the record's sequence number differs from SEQ, then print it (exit 0); "
                "exit 1 on timeout.");
    addPath(wait);
    wait->add_option("--after", after, "the sequence number to wait past")->required();
    wait->add_option("--timeout", timeout, "give up after this many seconds (default: never); a poll that finds the record "
                       "locked waits for it like every read, up to about nine seconds more")
        ->check(CLI::NonNegativeNumber);
    wait->add_option("--interval", waitInterval, "milliseconds between polls (default 100)")
        ->check(CLI::Range(1u, 3600000u));

    CLI::App* check = app.add_subcommand(
        "check", "The server's check: exit 0 when the file exists and can be opened for reading "
                 "and writing, 1 otherwise. Creates, locks and changes nothing.");
    addPath(check);

    bool force = false;
    std::uint32_t owner = vek::platform::CurrentProcessId();
    CLI::App* init = app.add_subcommand(
        "init", "Write a client's initial record (ownerPid, starMark \"*********\", all else zero) "
                "at PATH, continuing the file's sequence numbers; refuses while the recorded owner runs.");
    addPath(init);
    init->add_flag("--force", force, "write even while the recorded owner runs");
    init->add_option("--owner", owner, "process id to record in ownerPid (default: vekctl's own, "
                                       "which ends at once)");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? kExitOk : kExitUsage;
    }

    std::signal(SIGINT, OnInterrupt);
    if (show->parsed()) return Show(path, json, raw);
    if (set->parsed()) return Set(path, assignments, jsonSource);
    if (watch->parsed()) return Watch(path, interval, count, watchJson);
    if (wait->parsed()) {
        const std::int32_t seq = static_cast<std::int32_t>(ParseInteger(*FindField("sequence"), after));
        return Wait(path, seq, timeout, waitInterval);
    }
    if (check->parsed()) return Check(path);
    if (init->parsed()) return Init(path, force, owner);
    return kExitUsage;
}

} // namespace
} // namespace vekctl

int main(int argc, char** argv) {
    try {
        return vekctl::Run(argc, argv);
    } catch (const vekctl::InputError& e) {
        std::cerr << "vekctl: " << e.what() << "\n";
        return vekctl::kExitUsage;
    } catch (const vekctl::Failure& e) {
        std::cerr << "vekctl: " << e.what() << "\n";
        return vekctl::kExitFailed;
    } catch (const std::exception& e) {
        std::cerr << "vekctl: " << e.what() << "\n";
        return vekctl::kExitFailed;
    }
}
