// vekctl: inspect, change and follow a control file from the shell.
//
//   vekctl show  PATH [--json [--ascii]] [--raw]
//   vekctl set   PATH FIELD=VALUE... [--from-json FILE|-] [--if-sequence N] [--force]
//   vekctl watch PATH [--interval MS] [--count N] [--json [--ascii]]
//   vekctl wait  PATH --after SEQ [--timeout S] [--interval MS]
//   vekctl check PATH
//   vekctl init  PATH [--force] [--owner PID]
//
// Exit status: 0 success, 1 the operation failed, 2 bad usage or bad input,
// 130 interrupted (Ctrl-C) before anything was written.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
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
#include "vek_ctrl_watch.h"

// The library's version, from the header.
#define VEKCTL_VERSION VEK_CTRL_VERSION_STRING

namespace vekctl {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

// The operation failed (exit status 1).
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Ctrl-C ended the command before it wrote anything (exit status 130).
class Interrupted : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// --- Ctrl-C ------------------------------------------------------------------------

volatile std::sig_atomic_t g_interrupted = 0;
// The watch that Ctrl-C cancels, and how many handlers are using it right now:
// a watch is only closed once none is (on Windows the handler runs on a thread
// of its own).
std::atomic<VekCtrlWatch*> g_watch{nullptr};
std::atomic<int> g_handlersRunning{0};
static_assert(std::atomic<VekCtrlWatch*>::is_always_lock_free &&
              std::atomic<int>::is_always_lock_free);

extern "C" void OnInterrupt(int) {
    g_interrupted = 1;
    g_handlersRunning.fetch_add(1);
    VekCtrlWatchCancel(g_watch.load());
    g_handlersRunning.fetch_sub(1);
}

// --- the control file --------------------------------------------------------------

// The path as given and as it may be shown (escaped: a path is input too).
struct Target {
    std::string path;
    std::string shown;
};

Target MakeTarget(const std::string& path) { return {path, Printable(path)}; }

// "code N, <the library's message>[: <the system's>] (NAME)", from what the
// library kept at the failing step.
std::string FailureCause() {
    const auto [code, systemError] = vek::LastCtrlFailure();
    // A lock wait given up because of Ctrl-C (the retry hook said stop).
    if (code == vek::CTRL_ERR_LOCK && g_interrupted)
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
        if (systemError != 0) message += std::string(": ") + std::strerror(systemError);
    }
    return message + " (" + vek::CtrlErrorName(code) + ")";
}

std::string LibraryFailure(const std::string& what, const Target& target) {
    return what + " " + target.shown + ": " + FailureCause();
}

// The lock-retry hook: one line when a record is first found locked, and no
// more waiting once Ctrl-C has come.
bool OnLockRetry(int /*refusedAttempts*/) {
    static bool said = false;
    if (!said && !g_interrupted) {
        said = true;
        std::cerr << "vekctl: record locked by another process, retrying for up to "
                  << (vek::kLockAttempts - 1) * vek::kLockPauseMs / 1000 << " s" << std::endl;
    }
    return !g_interrupted;
}

bool Exists(const std::string& path) {
    return vek::platform::CheckReadWriteAccess(path.c_str()) !=
           vek::platform::AccessResult::Missing;
}

// What kind of thing is at the path, for refusing what holds no record.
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

// Read-only commands must not leave an empty file behind, which a Get on a
// missing path would do, nor wait on a FIFO or a device for a record.
void RequireRecordFile(const Target& target) {
    if (!Exists(target.path)) throw Failure("no control file at " + target.shown);
    const std::string kind = NotARegularFile(target.path);
    if (!kind.empty()) throw Failure(target.shown + " is " + kind + ", not a control file");
}

std::uintmax_t FileSize(const std::string& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

// One read for inspection: read-only with a shared lock, so that a file the
// user may only read can be looked at.  False with the failure kept by the
// library.
bool TryRead(const Target& target, CtrlRecord& record, vek::LoadOutcome* outcome = nullptr) {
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

// Whether a process with this id runs, as far as this user can tell.
std::string OwnerState(std::uint32_t pid) {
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

// Interruptible pause, while reading fails.
void Pause(Milliseconds length) {
    const auto end = Clock::now() + length;
    while (!g_interrupted) {
        const auto now = Clock::now();
        if (now >= end) break;
        std::this_thread::sleep_for(std::min<Clock::duration>(end - now, Milliseconds(20)));
    }
}

// --- the options -------------------------------------------------------------------

// Every option of every command; each command reads its own.
struct Options {
    std::string path;
    bool json = false, raw = false, ascii = false;
    std::vector<std::string> assignments;
    std::string jsonSource;
    std::string ifSequence;
    std::string interval;
    std::string count;
    std::string after;
    std::string timeout;
    bool force = false;
    std::string owner;
    // The options given on the command line (an empty value is still given).
    std::vector<std::string> given;
    bool Given(const char* option) const {
        return std::find(given.begin(), given.end(), option) != given.end();
    }
};

// The fall-back period of watch and wait, in whole milliseconds: the longest
// time between two looks at the file when no change notification comes.
constexpr IntegerRule kIntervalRule{1, 3600000, "1 .. 3600000 milliseconds (one hour)", false};
constexpr Milliseconds kDefaultInterval{1000};
constexpr IntegerRule kCountRule{0, 4294967295LL, "0 .. 4294967295 (0: no limit)", false};

Milliseconds IntervalOption(const Options& o, Milliseconds fallback) {
    if (!o.Given("--interval")) return fallback;
    return Milliseconds(ParseIntegerText("--interval", o.interval, kIntervalRule));
}

// A sequence number given on the command line, by the same rules as the field.
std::int32_t SequenceOption(const char* option, const std::string& text) {
    return static_cast<std::int32_t>(ParseIntegerText(option, text, kSigned32));
}

// --- show --------------------------------------------------------------------

std::string Pad(const std::string& name) {
    std::string s = name;
    s.resize(11, ' ');
    return s;
}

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

int Show(const Options& o) {
    const CtrlRecord record = ReadRecord(MakeTarget(o.path));
    if (o.json) {
        std::cout << DumpJson(ToJson(record), 2, o.ascii) << "\n";
    } else if (o.raw) {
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

// The JSON input, read up to one byte past the limit (so /dev/zero or a huge
// file is refused after 64 KiB).
Json LoadJson(const std::string& source) {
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

struct Assignment {
    const Field* field;
    std::string value;
};

std::vector<Assignment> ParseAssignments(const std::vector<std::string>& args) {
    std::vector<Assignment> out;
    for (const std::string& arg : args) {
        const auto eq = arg.find('=');
        if (eq == std::string::npos || eq == 0) {
            throw InputError("expected FIELD=VALUE, got \"" + Shortened(arg) + "\"");
        }
        const std::string name = arg.substr(0, eq);
        const Field* field = FindField(name);
        if (field == nullptr) throw InputError(UnknownField(name, "", true));
        for (const Assignment& earlier : out) {
            // Which of two values was meant cannot be told.
            if (earlier.field == field)
                throw InputError(std::string(field->name) + " is given more than once");
        }
        out.push_back({field, arg.substr(eq + 1)});
    }
    return out;
}

// What one set changes; the record it is applied to is the file's.
struct Edit {
    const Json* json = nullptr;
    const std::vector<Assignment>* assignments = nullptr;
    std::optional<std::int32_t> ifSequence;
    std::vector<std::string> ignored; // keys of the JSON input that are not written
    CtrlRecord before{};              // the file's record as read
    bool declined = false;

    // False (nothing to write) when --if-sequence does not match.  Input was
    // checked before, so applying it to the file's record cannot fail.
    bool Apply(CtrlRecord& record) noexcept {
        before = record;
        if (ifSequence && record.sequence != *ifSequence) {
            declined = true;
            return false;
        }
        try {
            if (json != nullptr) ApplyJson(record, *json, &ignored);
            for (const Assignment& a : *assignments) AssignFromText(record, *a.field, a.value);
        } catch (...) {
            record = before;
            return false;
        }
        return true;
    }
};

int Set(const Options& o) {
    const Target target = MakeTarget(o.path);
    if (o.assignments.empty() && o.jsonSource.empty()) {
        throw InputError("nothing to set: give FIELD=VALUE assignments or --from-json");
    }
    // Everything the user gave is checked before the file is touched.
    Json json;
    if (!o.jsonSource.empty()) json = LoadJson(o.jsonSource);
    const std::vector<Assignment> assignments = ParseAssignments(o.assignments);
    Edit edit;
    edit.json = o.jsonSource.empty() ? nullptr : &json;
    edit.assignments = &assignments;
    if (o.Given("--if-sequence")) edit.ifSequence = SequenceOption("--if-sequence", o.ifSequence);
    {
        // What is refused is refused whatever the record holds.
        CtrlRecord scratch{};
        std::vector<std::string> ignored;
        if (!o.jsonSource.empty()) ApplyJson(scratch, json, &ignored);
        for (const Assignment& a : assignments) AssignFromText(scratch, *a.field, a.value);
    }

    RequireRecordFile(target);
    const std::uintmax_t size = FileSize(o.path);
    // As for init: a control file holds nothing or one record.  (An empty
    // one is refused by the read, as a short file.)
    if (size != 0 && size != sizeof(CtrlRecord) && !o.force) {
        throw Failure("refusing to set in " + target.shown + ": it holds " + std::to_string(size) +
                      " bytes, neither 0 nor a record's " + std::to_string(sizeof(CtrlRecord)) +
                      " (not a control file?); use --force to change its first " +
                      std::to_string(sizeof(CtrlRecord)) + " bytes");
    }
    if (size > sizeof(CtrlRecord)) {
        std::cerr << "vekctl: note: " << target.shown << " holds " << size
                  << " bytes, more than a record's " << sizeof(CtrlRecord) << "; only the first "
                  << sizeof(CtrlRecord) << " are read and written\n";
    }
    CtrlRecord record;
    // Read, change and write back within one lock: what another process wrote
    // a moment before stays, but for the fields named here.
    const int result = vek::EditCtrlRecord(
        o.path.c_str(), &record,
        [](CtrlRecord* r, void* context) { return static_cast<Edit*>(context)->Apply(*r); }, &edit);
    if (result < 0) throw Failure(LibraryFailure("cannot set", target));
    if (result > 0) {
        if (edit.declined) {
            throw Failure("not written: " + target.shown + " holds sequence " +
                          std::to_string(edit.before.sequence) + ", not " +
                          std::to_string(*edit.ifSequence) + " (--if-sequence)");
        }
        throw Failure("not written: the input could not be applied to the record");
    }
    const std::vector<Change> changes = Diff(edit.before, record);
    for (const Change& c : changes)
        std::cout << c.field->name << ": " << c.before << " -> " << c.after << "\n";
    if (changes.empty()) std::cout << "no field changed\n";
    std::cout << "sequence " << record.sequence << " stamped; keptValue " << record.keptValue
              << " carried over from the file\n";
    // A sequence in the input is simply replaced (every record read back from
    // show --json carries one); a keptValue that did not make it is worth a note.
    for (const std::string& entry : edit.ignored) {
        const auto eq = entry.find('=');
        const std::string name = entry.substr(0, eq);
        const std::string given = entry.substr(eq + 1);
        const std::string written = std::to_string(record.keptValue);
        if (name == "keptValue" && given != written) {
            std::cerr << "vekctl: note: " << name << " " << given
                      << " from the JSON input was not written (" << FindField(name)->notSettable
                      << "); the file holds " << written << "\n";
        }
    }
    return kExitOk;
}

// --- watch and wait: one loop that sleeps until the record changes -----------------

// A watch on the control file (vek_ctrl_watch.h): it sleeps until another
// process has written the record, never locking or writing it itself, and
// Ctrl-C cancels it.
class FileWatch {
public:
    explicit FileWatch(const Target& target) : target_(target) { Open(); }
    ~FileWatch() { Close(); }
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    enum class Woken { Changed, TimedOut, Interrupted };

    // Sleeps until the record's sequence differs from `seen` and no transfer
    // holds its lock, until `limit` passes, or until Ctrl-C.  A file replaced
    // by another is followed (Changed: the new file is to be read); a file
    // removed ends the command.
    Woken Wait(std::int32_t seen, Milliseconds limit) {
        if (g_interrupted) return Woken::Interrupted;
        const int result = VekCtrlWatchWait(watch_, seen, static_cast<int>(limit.count()));
        if (result >= 0) {
            reopened_ = false;
            return result == 1 ? Woken::Changed : Woken::TimedOut;
        }
        if (g_interrupted) return Woken::Interrupted;
        const std::uint32_t error = vek::platform::ThreadError();
        if (!Exists(target_.path))
            throw Failure("the control file at " + target_.shown + " is gone");
        // Another file at the path now, or a failure: a new watch, once.
        if (reopened_) {
            throw Failure("cannot watch " + target_.shown + ": system error " +
                          std::to_string(error));
        }
        Close();
        Open();
        reopened_ = true;
        return Woken::Changed;
    }

private:
    void Open() {
        watch_ = VekCtrlWatchOpen(target_.path.c_str());
        if (watch_ == nullptr) {
            const std::uint32_t error = vek::platform::ThreadError();
            if (!Exists(target_.path))
                throw Failure("the control file at " + target_.shown + " is gone");
            throw Failure("cannot watch " + target_.shown + ": system error " +
                          std::to_string(error));
        }
        // A Ctrl-C from here on cancels the wait; one before was seen in g_interrupted.
        g_watch.store(watch_);
    }
    void Close() {
        g_watch.store(nullptr);
        while (g_handlersRunning.load() != 0) std::this_thread::yield();
        VekCtrlWatchClose(watch_);
        watch_ = nullptr;
    }

    const Target& target_;
    VekCtrlWatch* watch_ = nullptr;
    bool reopened_ = false;
};

enum class FollowEnd { Done, TimedOut, Interrupted };

// Reads the record (at once when `readAtOnce`, otherwise first after a
// change) and hands each record read to `seen` until it returns true, the
// deadline passes or Ctrl-C comes.  Between two reads it sleeps until another
// process has written the record: until its sequence differs from `known`
// (the sequence of the last record read) with no transfer under way.  The
// watch looks at the file itself at least every `interval` and every second,
// for file systems that deliver no change notification.
//
// A read that fails is reported once per streak of the same failure and
// tried again after `interval`; a file that is gone or cannot be opened ends
// the loop with a Failure.
FollowEnd Follow(const Target& target, const char* command, Milliseconds interval, bool readAtOnce,
                 std::int32_t known, std::optional<Clock::time_point> deadline,
                 const std::function<bool(const CtrlRecord&)>& seen, bool* everRead = nullptr) {
    // The watch compares sequences: a write between the last read and the
    // watch's start still wakes it at once.
    FileWatch watch(target);
    std::int32_t lastFailure = 0;
    bool read = readAtOnce;
    for (;;) {
        if (g_interrupted) return FollowEnd::Interrupted;
        bool failed = false;
        if (read) {
            if (!Exists(target.path))
                throw Failure("the control file at " + target.shown + " is gone");
            CtrlRecord now;
            if (TryRead(target, now)) {
                lastFailure = 0;
                known = now.sequence;
                if (everRead != nullptr) *everRead = true;
                if (seen(now)) return FollowEnd::Done;
            } else if (g_interrupted) {
                return FollowEnd::Interrupted;
            } else if (vek::LastCtrlError() == vek::CTRL_ERR_OPEN) {
                throw Failure(LibraryFailure("cannot read", target));
            } else {
                failed = true;
                const std::string message = LibraryFailure("cannot read", target);
                if (vek::LastCtrlError() != lastFailure) {
                    lastFailure = vek::LastCtrlError();
                    std::cerr << "vekctl: " << command << ": " << message << "; still trying\n";
                }
            }
        }
        Milliseconds limit = interval;
        if (deadline) {
            const auto left = std::chrono::duration_cast<Milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) return FollowEnd::TimedOut;
            limit = std::min(limit, left);
        }
        if (failed) {
            // The read is tried again, whatever the watch would say.
            Pause(limit);
            continue;
        }
        switch (watch.Wait(known, limit)) {
        case FileWatch::Woken::Changed:
            read = true;
            break;
        case FileWatch::Woken::TimedOut:
            // The watch has just looked: nothing new.
            read = false;
            break;
        case FileWatch::Woken::Interrupted:
            return FollowEnd::Interrupted;
        }
    }
}

// How the sequence moved between two records seen one after the other.
std::int64_t WritesBetween(const CtrlRecord& last, const CtrlRecord& now) {
    // Modulo 2^32: a step back shows as a step of 2^31 or more.
    return static_cast<std::uint32_t>(now.sequence) - static_cast<std::uint32_t>(last.sequence);
}

int Watch(const Options& o) {
    const Target target = MakeTarget(o.path);
    const Milliseconds interval = IntervalOption(o, kDefaultInterval);
    const std::int64_t count =
        !o.Given("--count") ? 0 : ParseIntegerText("--count", o.count, kCountRule);
    CtrlRecord last = ReadRecord(target);
    if (o.json) {
        std::cout << DumpJson(Json{{"sequence", last.sequence}, {"record", ToJson(last)}}, -1,
                              o.ascii)
                  << std::endl;
    } else {
        std::cout << "watching " << target.shown << " at sequence " << last.sequence
                  << " (Ctrl-C to stop)" << std::endl;
    }
    std::int64_t changesSeen = 0;
    const auto report = [&](const CtrlRecord& now) {
        if (std::memcmp(&now, &last, sizeof now) == 0) return false;
        const std::vector<Change> changes = Diff(last, now);
        const std::int64_t step = WritesBetween(last, now);
        // Writes that fell between two looks: only the last of them is seen.
        const std::int64_t missed = step > 1 && step < (std::int64_t{1} << 31) ? step - 1 : 0;
        if (o.json) {
            Json diff = Json::object();
            for (const Change& c : changes) {
                diff[c.field->name] = {{"old", FieldToJson(last, *c.field)},
                                       {"new", FieldToJson(now, *c.field)}};
            }
            Json line{{"sequence", now.sequence}, {"changes", diff}};
            if (missed > 0) line["missed"] = missed;
            std::cout << DumpJson(line, -1, o.ascii) << std::endl;
        } else {
            std::cout << "sequence " << now.sequence << ":";
            if (missed > 0) {
                std::cout << " (" << missed << " earlier write" << (missed == 1 ? "" : "s")
                          << " fell between two looks; the fields show the last)";
            } else if (step == 0) {
                std::cout << " (the record changed without a new sequence number)";
            } else if (step != 1) {
                std::cout << " (the sequence went back: the file was initialised or written anew)";
            }
            std::cout << "\n";
            for (const Change& c : changes) {
                std::cout << "  " << c.field->name << ": " << c.before << " -> " << c.after << "\n";
            }
            std::cout << std::flush;
        }
        last = now;
        ++changesSeen;
        return count != 0 && changesSeen >= count;
    };
    Follow(target, "watch", interval, false, last.sequence, std::nullopt, report);
    if (g_interrupted) std::cerr << "vekctl: watch stopped after " << changesSeen << " change(s)\n";
    return kExitOk;
}

// Longest --timeout: a year, far inside what the clock can add.
constexpr std::int64_t kMaxTimeoutMs = 31536000LL * 1000;

int Wait(const Options& o) {
    const Target target = MakeTarget(o.path);
    const std::int32_t after = SequenceOption("--after", o.after);
    const Milliseconds interval = IntervalOption(o, kDefaultInterval);
    std::optional<Milliseconds> timeout;
    if (o.Given("--timeout")) {
        timeout = Milliseconds(
            ParseSeconds("--timeout", o.timeout, 1, kMaxTimeoutMs, "0.001 to 31536000 (a year)"));
    }
    RequireRecordFile(target);
    std::optional<Clock::time_point> deadline;
    if (timeout) deadline = Clock::now() + *timeout;
    bool everRead = false;
    std::int32_t found = after;
    const FollowEnd end = Follow(
        target, "wait", interval, true, after, deadline,
        [&](const CtrlRecord& now) {
            found = now.sequence;
            return now.sequence != after;
        },
        &everRead);
    switch (end) {
    case FollowEnd::Done:
        std::cout << found << std::endl;
        return kExitOk;
    case FollowEnd::Interrupted:
        throw Interrupted("interrupted while waiting for a sequence other than " +
                          std::to_string(after));
    case FollowEnd::TimedOut:
        break;
    }
    std::ostringstream s;
    s << "timed out after " << o.timeout << " s waiting for a sequence other than " << after
      << (everRead ? " (the record still has it)" : " (the record could not be read)");
    throw Failure(s.str());
}

// --- check and init ----------------------------------------------------------------

int Check(const Options& o) {
    const Target target = MakeTarget(o.path);
    if (!Exists(o.path)) throw Failure("no control file at " + target.shown);
    const std::string kind = NotARegularFile(o.path);
    // The server's check, as DllVekCtrlInitServer makes it (a FIFO or a device
    // is not opened: that could wait for a writer).
    const bool serverOk = kind.empty() ? vek::InitServer(o.path.c_str()) == 0 : false;
    if (serverOk) {
        std::cout << target.shown
                  << ": server check ok (exists and can be opened for reading and writing)\n";
    } else if (!kind.empty()) {
        std::cout << target.shown << ": server check not made: it is " << kind << "\n";
    } else {
        std::cout << target.shown
                  << ": server check failed: cannot open it for reading and writing: "
                  << FailureCause() << "\n";
    }
    // Separately: is a whole record there?  (By size: nothing is locked or read.)
    const std::uintmax_t size = kind.empty() ? FileSize(o.path) : 0;
    if (!kind.empty()) {
        std::cout << target.shown << ": no whole record: " << kind << " holds no record\n";
    } else if (size < sizeof(CtrlRecord)) {
        std::cout << target.shown << ": no whole record: the file holds " << size
                  << " bytes, a record " << sizeof(CtrlRecord) << "\n";
    } else if (size == sizeof(CtrlRecord)) {
        std::cout << target.shown << ": a whole record (" << size << " bytes)\n";
    } else {
        std::cout << target.shown << ": a whole record and " << size - sizeof(CtrlRecord)
                  << " bytes after it (the file holds " << size << ")\n";
    }
    return serverOk ? kExitOk : kExitFailed;
}

int Init(const Options& o) {
    const Target target = MakeTarget(o.path);
    const std::uint32_t owner =
        !o.Given("--owner")
            ? vek::platform::CurrentProcessId()
            : static_cast<std::uint32_t>(ParseIntegerText("--owner", o.owner, kUnsigned32));
    if (Exists(o.path)) {
        const std::string kind = NotARegularFile(o.path);
        if (!kind.empty())
            throw Failure("refusing to initialise " + target.shown + ": it is " + kind);
        const std::uintmax_t size = FileSize(o.path);
        // A control file holds nothing or one record: anything else is some
        // other file, whose first 1752 bytes would be overwritten.
        if (size != 0 && size != sizeof(CtrlRecord) && !o.force) {
            throw Failure("refusing to initialise " + target.shown + ": it holds " +
                          std::to_string(size) + " bytes, neither 0 nor a record's " +
                          std::to_string(sizeof(CtrlRecord)) +
                          " (not a control file?); use --force to overwrite its first " +
                          std::to_string(sizeof(CtrlRecord)) + " bytes");
        }
        CtrlRecord previous;
        vek::LoadOutcome outcome = vek::LoadOutcome::NotOpened;
        if (TryRead(target, previous, &outcome)) {
            // As a client's attach does: the new record continues the file's numbering
            // and a running owner keeps the file.
            vek::g_lastSequence.store(previous.sequence);
            if (vek::platform::ProcessIsRunning(previous.ownerPid)) {
                if (!o.force) {
                    throw Failure("refusing to initialise " + target.shown + ": code 2, " +
                                  vek::CtrlErrorMessage(vek::CTRL_ERR_OWNER_ALIVE) +
                                  " (CTRL_ERR_OWNER_ALIVE): process " +
                                  std::to_string(previous.ownerPid) +
                                  " is recorded in ownerPid; use --force to overwrite");
                }
                std::cerr << "vekctl: note: replacing the record of running owner "
                          << previous.ownerPid << " (--force)\n";
            }
        } else if (outcome != vek::LoadOutcome::Short) {
            // Not opened, not locked or not readable: the owner is unknown.
            throw Failure(LibraryFailure("cannot read", target));
        }
        // A file shorter than a record names no owner: it is simply filled.
    }
    CtrlRecord record;
    vek::BuildInitialRecord(&record, owner);
    if (vek::PutCtrlRecord(o.path.c_str(), &record) != 0)
        throw Failure(LibraryFailure("cannot write", target));
    std::cout << "initial record written to " << target.shown << ": ownerPid " << record.ownerPid
              << ", sequence " << record.sequence << "\n";
    return kExitOk;
}

// --- the command line ------------------------------------------------------------------

std::string FieldTable() {
    std::ostringstream s;
    s << "Fields (offset, size, kind):\n";
    for (const Field& f : kFields) {
        const char* kind = f.kind == FieldKind::U32    ? "unsigned 32-bit integer"
                           : f.kind == FieldKind::I32  ? "signed 32-bit integer"
                           : f.kind == FieldKind::Text ? "text"
                                                       : "bytes (hex)";
        char line[128];
        std::snprintf(line, sizeof line, "  %-10s %5zu %4zu  %s%s\n", f.name, f.offset, f.size,
                      kind, f.notSettable != nullptr ? ", cannot be set" : "");
        s << line;
    }
    return s.str();
}

const char kSetValues[] =
    "\nValues:\n"
    "  integers  decimal within the field's range, or 0x and up to 8 hex digits (the 32-bit "
    "pattern)\n"
    "  texts     the bytes as given, no escapes; a shorter text is NUL-padded to the field's end,\n"
    "            a text of exactly the field's length is stored without a NUL\n"
    "  bytes     hex digits without 0x, two per byte in file order; fewer bytes than the field "
    "are\n"
    "            zero-padded to its end\n"
    "keptValue and sequence cannot be set: a Set carries keptValue over from the file and stamps\n"
    "sequence itself.  In --from-json input these two keys are accepted and ignored (a note says "
    "so\n"
    "when keptValue differs from the file's), keys left out keep the file's values, and "
    "FIELD=VALUE\n"
    "assignments are applied after the JSON.  In JSON, a text is a string with one character\n"
    "U+0000..U+00FF per byte; the input may hold at most 64 KiB and 8 levels of nesting.\n"
    "The record is read, changed and written back within one lock: fields not named keep what the\n"
    "file holds at that moment, and the sequence stamped is one above the file's.  Bad input\n"
    "changes nothing.";

void AddPath(CLI::App* cmd, Options& o) {
    cmd->add_option("PATH", o.path, "the control file (e.g. .../vek_ctrl.tmp)")->required();
}

void AddJsonFlags(CLI::App* cmd, Options& o, const char* what) {
    auto* json = cmd->add_flag("--json", o.json, what);
    cmd->add_flag("--ascii", o.ascii,
                  "with --json: write every character outside ASCII as \\u00XX (control "
                  "characters, DEL and "
                  "U+0080..U+009F are escaped always)")
        ->needs(json);
}

void WireShow(CLI::App* cmd, Options& o) {
    AddPath(cmd, o);
    AddJsonFlags(cmd, o, "one JSON object of all fields, as set --from-json reads it");
    cmd->add_flag("--raw", o.raw, "hex dump of the 1752 bytes")->excludes("--json");
    cmd->footer(
        "Texts are printed up to their first NUL (or the field's end) with every byte outside\n"
        "printable ASCII escaped (\\xNN); freeArea shows only its stretch from the first to the\n"
        "last non-zero byte.  ownerPid says whether that process runs.  The file is opened\n"
        "read-only and shared-locked: reading needs no write access and creates nothing.");
}

void WireSet(CLI::App* cmd, Options& o) {
    AddPath(cmd, o);
    cmd->add_option("FIELD=VALUE", o.assignments, "fields to change");
    cmd->add_option("--from-json", o.jsonSource,
                    "take fields from a JSON object (a file, or - for standard input), as show "
                    "--json prints it");
    cmd->add_option(
        "--if-sequence", o.ifSequence,
        "write only while the file still holds this sequence number; otherwise exit 1 and say "
        "which it holds");
    cmd->add_flag("--force", o.force,
                  "change a file whose size is neither 0 nor 1752 (its first 1752 bytes)");
    cmd->footer(FieldTable() + kSetValues);
}

// The fall-back period, as both watch and wait take it.
void AddInterval(CLI::App* cmd, Options& o) {
    cmd->add_option("--interval", o.interval,
                    "the fall-back period in milliseconds, 1 .. 3600000 (default 1000): "
                    "the longest time between two looks at the record when no change "
                    "notification comes (a network share may send none); a change is "
                    "otherwise seen at once");
}

void WireWatch(CLI::App* cmd, Options& o) {
    AddPath(cmd, o);
    AddInterval(cmd, o);
    cmd->add_option("--count", o.count, "stop after this many changes (default 0: until Ctrl-C)");
    AddJsonFlags(cmd, o,
                 "one JSON object per line: first {sequence, record}, then "
                 "{sequence, changes: {field: {old, new}}, missed} "
                 "(missed: writes between two looks, when there were any)");
    cmd->footer(
        "The watch sleeps until another process has written the record, then reads it\n"
        "read-only and prints what changed.  Writes that fall between two looks are\n"
        "counted, not shown: the sequence line says how many.  The watch never locks\n"
        "the record while it sleeps, so it makes no writer wait.\n"
        "Ctrl-C stops the watch (exit 0).");
}

void WireWait(CLI::App* cmd, Options& o) {
    AddPath(cmd, o);
    cmd->add_option("--after", o.after, "the sequence number to wait past (decimal, or 0x hex)")
        ->required();
    cmd->add_option("--timeout", o.timeout,
                    "give up after this many seconds, 0.001 .. 31536000 (default: never); "
                    "a read that finds the record locked waits for it like every read, "
                    "up to about nine seconds more");
    AddInterval(cmd, o);
    cmd->footer(
        "The wait sleeps until another process has written the record and no transfer\n"
        "holds its lock; it never locks the record while it sleeps.\n"
        "Ctrl-C ends the wait with exit status 130.");
}

void WireCheck(CLI::App* cmd, Options& o) {
    AddPath(cmd, o);
    cmd->footer(
        "Prints two lines: what the server check says, and whether the file holds a whole\n"
        "record (by its size).  The exit status is the server check's.");
}

void WireInit(CLI::App* cmd, Options& o) {
    AddPath(cmd, o);
    cmd->add_flag("--force", o.force,
                  "write even while the recorded owner runs, or over a file whose size is neither "
                  "0 nor 1752");
    cmd->add_option("--owner", o.owner,
                    "process id to record in ownerPid (default: vekctl's own, which ends at once)");
}

struct Command {
    const char* name;
    const char* description;
    void (*wire)(CLI::App*, Options&);
    int (*run)(const Options&);
};

const Command kCommands[] = {
    {"show", "Read the record and print every field by name. Never creates a file.", WireShow,
     Show},
    {"set",
     "Change the named fields of the record within one lock and write it back; prints the changes "
     "and the "
     "sequence number stamped.",
     WireSet, Set},
    {"watch",
     "Follow the record: print each new sequence number with the fields that changed "
     "(old -> new). Stops on Ctrl-C or after --count changes.",
     WireWatch, Watch},
    {"wait",
     "Wait until the record's sequence number differs from SEQ, then print it (exit 0); exit 1 on "
     "timeout.",
     WireWait, Wait},
    {"check",
     "The server's check (exit 0 when the file exists and can be opened for reading and writing, 1 "
     "otherwise) "
     "and whether a whole record is there. Creates, locks and changes nothing.",
     WireCheck, Check},
    {"init",
     "Write a client's initial record (ownerPid, starMark \"*********\", all else zero) at PATH, "
     "continuing "
     "the file's sequence numbers; refuses while the recorded owner runs, and over a file that is "
     "no control "
     "file.",
     WireInit, Init},
};

// A first argument that is no option and no command: name the closest command.
void RefuseUnknownCommand(int argc, char** argv) {
    if (argc < 2 || argv[1][0] == '-') return;
    std::vector<std::string_view> names;
    for (const Command& c : kCommands) {
        if (argv[1] == std::string_view(c.name)) return;
        names.push_back(c.name);
    }
    std::string message = "unknown command \"" + Shortened(argv[1]) + "\"";
    if (const char* closest = Closest(argv[1], names))
        message += std::string("; did you mean \"") + closest + "\"?";
    throw InputError(message + " (commands: show, set, watch, wait, check, init; vekctl --help)");
}

int Run(int argc, char** argv) {
    CLI::App app{
        "Inspect, change and follow a vek_ctrl control file (a 1752-byte record).\n"
        "Exit status: 0 success, 1 the operation failed, 2 bad usage or bad input,\n"
        "130 interrupted by Ctrl-C before anything was written.",
        "vekctl"};
    app.set_version_flag("--version", std::string("vekctl ") + VEKCTL_VERSION);
    app.require_subcommand(1);
    // Paths such as /tmp/vek_ctrl.tmp are paths, not "/option"s, on Windows too
    // (set before the subcommands, which inherit it).
    app.allow_windows_style_options(false);
    app.footer(
        "'vekctl COMMAND --help' describes a command; 'vekctl set --help' lists the record's "
        "fields.");

    Options options;
    std::vector<std::pair<CLI::App*, const Command*>> wired;
    for (const Command& c : kCommands) {
        CLI::App* cmd = app.add_subcommand(c.name, c.description);
        c.wire(cmd, options);
        wired.emplace_back(cmd, &c);
    }

    RefuseUnknownCommand(argc, argv);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // The parser's message may quote the arguments: escaped like every message.
        throw InputError(std::string(e.what()) + " (vekctl --help)");
    }

    std::signal(SIGINT, OnInterrupt);
    vek::SetLockRetryHook(OnLockRetry);
    for (const auto& [cmd, command] : wired) {
        if (!cmd->parsed()) continue;
        for (const CLI::Option* option : cmd->get_options()) {
            if (option->count() > 0) options.given.push_back(option->get_name());
        }
        return command->run(options);
    }
    return kExitUsage;
}

} // namespace
} // namespace vekctl

int main(int argc, char** argv) {
    // Every message may quote input or a path: nothing in it may drive a terminal.
    auto report = [](const std::exception& e, int status) {
        std::cerr << "vekctl: " << vekctl::Printable(e.what(), true) << "\n";
        return status;
    };
    try {
        return vekctl::Run(argc, argv);
    } catch (const vekctl::InputError& e) {
        return report(e, vekctl::kExitUsage);
    } catch (const vekctl::Interrupted& e) {
        return report(e, vekctl::kExitInterrupted);
    } catch (const std::exception& e) { // vekctl::Failure among them
        return report(e, vekctl::kExitFailed);
    }
}
