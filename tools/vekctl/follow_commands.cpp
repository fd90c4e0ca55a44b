// watch and wait: the commands that sleep until another process has written
// the record.
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "errors.h"
#include "interrupt.h"
#include "record_json.h"
#include "text.h"

namespace vekctl {

namespace {

// --- watch -----------------------------------------------------------------------

struct WatchOptions {
    std::string path;
    std::optional<std::string> interval;
    std::optional<std::string> count; // default 0: no limit
    bool json = false;
    bool ascii = false;
    bool timestamps = false;
};

constexpr IntegerRule kCountRule{0, 4294967295LL, "0 .. 4294967295 (0: no limit)", false};

// How the sequence moved between two records seen one after the other.
std::int64_t WritesBetween(const CtrlRecord& last, const CtrlRecord& now) {
    // Modulo 2^32: a step back shows as a step of 2^31 or more.
    return static_cast<std::uint32_t>(now.sequence) - static_cast<std::uint32_t>(last.sequence);
}

int Watch(const WatchOptions& o) {
    const Target target = MakeTarget(o.path);
    const Milliseconds interval = IntervalOption(o.interval);
    const std::int64_t count = o.count ? ParseIntegerText("--count", *o.count, kCountRule) : 0;
    CtrlRecord last = ReadWholeRecord(target, false);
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
        const std::string seenAt = o.timestamps ? UtcTimestamp() : std::string();
        const std::int64_t step = WritesBetween(last, now);
        // Writes that fell between two looks: only the last of them is seen.
        const std::int64_t missed = step > 1 && step < (std::int64_t{1} << 31) ? step - 1 : 0;
        if (o.json) {
            Json diff = Json::object();
            for (const Change& c : changes) {
                diff[c.field->name] = {{"old", FieldToJson(last, *c.field)},
                                       {"new", FieldToJson(now, *c.field)}};
            }
            Json line = Json::object();
            if (o.timestamps) line["time"] = seenAt;
            line["sequence"] = now.sequence;
            line["changes"] = diff;
            if (missed > 0) line["missed"] = missed;
            std::cout << DumpJson(line, -1, o.ascii) << std::endl;
        } else {
            if (o.timestamps) std::cout << seenAt << " ";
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
    if (InterruptRequested())
        std::cerr << "vekctl: watch stopped after " << changesSeen << " change(s)\n";
    return kExitOk;
}

// --- wait ------------------------------------------------------------------------

struct WaitOptions {
    std::string path;
    std::optional<std::string> after;   // default: the record's sequence when the wait starts
    std::optional<std::string> timeout; // default: none
    std::optional<std::string> interval;
    bool exists = false;
};

// Longest --timeout: a year, far inside what the clock can add.
constexpr std::int64_t kMaxTimeoutMs = 31536000LL * 1000;

// Until the sequence differs from `after`; with no `after` until the record
// read first changes, or, when the file holds no whole record yet, until it does.
int WaitForChange(const WaitOptions& o, const Target& target, std::optional<std::int32_t> after,
                  Milliseconds interval, std::optional<Clock::time_point> deadline) {
    RequireRecordFile(target);
    const std::string problem = RecordSizeProblem(target, FileSize(o.path));
    if (!after) {
        CtrlRecord now;
        const Observed read = ObserveRecord(target, now);
        if (read.Whole()) {
            after = now.sequence;
        } else if (read.Code() != vek::CTRL_ERR_READ) {
            throw Failure("cannot read " + target.shown + ": " + read.Cause());
        }
    }
    // A file shorter than a record is said by the read that fails below.
    if (!problem.empty() && FileSize(o.path) > sizeof(CtrlRecord))
        std::cerr << "vekctl: wait: note: " << problem << "\n";
    const std::string awaited =
        after ? "a sequence other than " + std::to_string(*after) : std::string("a whole record");
    bool everRead = false;
    std::int32_t found = 0;
    const FollowEnd end = Follow(
        target, "wait", interval, true, after.value_or(0), deadline,
        [&](const CtrlRecord& now) {
            found = now.sequence;
            return !after || now.sequence != *after;
        },
        &everRead);
    switch (end) {
    case FollowEnd::Done:
        std::cout << found << std::endl;
        return kExitOk;
    case FollowEnd::Interrupted:
        throw Interrupted("interrupted while waiting for " + awaited);
    case FollowEnd::TimedOut:
        break;
    }
    std::cerr << "vekctl: timed out after " << *o.timeout << " s waiting for " << awaited
              << (everRead ? " (the record still has it)" : " (the record could not be read)")
              << "\n";
    return kExitFailed;
}

int WaitForFile(const WaitOptions& o, const Target& target, Milliseconds interval,
                std::optional<Clock::time_point> deadline) {
    switch (WaitForPath(target, interval, deadline)) {
    case FollowEnd::Done:
        break;
    case FollowEnd::Interrupted:
        throw Interrupted("interrupted while waiting for " + target.shown + " to appear");
    case FollowEnd::TimedOut:
        std::cerr << "vekctl: timed out after " << *o.timeout << " s waiting for " << target.shown
                  << " to appear\n";
        return kExitFailed;
    }
    const std::string kind = NotARegularFile(o.path);
    if (!kind.empty()) throw Failure(target.shown + " is " + kind + ", not a control file");
    return kExitOk;
}

int Wait(const WaitOptions& o) {
    const Target target = MakeTarget(o.path);
    std::optional<std::int32_t> after;
    if (o.after) after = SequenceOption("--after", *o.after);
    const Milliseconds interval = IntervalOption(o.interval);
    std::optional<Clock::time_point> deadline;
    if (o.timeout) {
        deadline =
            Clock::now() + Milliseconds(ParseSeconds("--timeout", *o.timeout, 0, kMaxTimeoutMs,
                                                     "0 to 31536000 (a year)"));
    }
    // Status 1 is the timeout's: every failure is 4.
    try {
        if (o.exists) return WaitForFile(o, target, interval, deadline);
        return WaitForChange(o, target, after, interval, deadline);
    } catch (const Failure& e) {
        throw Trouble(e.what());
    }
}

// After the options in the help of watch.
const char kWatchNotes[] =
    R"(The watch sleeps until another process has written the record, then reads it
read-only and prints what changed.  Writes that fall between two looks are
counted, not shown: the sequence line says how many.  The watch never locks
the record, sleeping or reading, so it makes no writer wait.
Ctrl-C stops the watch (exit 0).)";

// After the options in the help of wait.
const char kWaitNotes[] =
    R"(Prints the new sequence number once the record's differs from --after; without
--after, from the record's sequence when the wait starts (the next change), or, while
the file holds no whole record, once it does.  --timeout 0 looks once.
The wait sleeps until another process has written the record and no transfer holds
its lock; it never locks the record, sleeping or reading.
--exists waits until a file is at PATH (a peer started before its host), woken by a
notification on the directory (Linux; elsewhere it looks every 100 ms); it prints
nothing.
Exit status: 0 done; 1 timed out; 2 bad usage; 4 the wait failed (no control file,
it cannot be read or watched, no directory for --exists); 130 Ctrl-C.)";

} // namespace

Runner WireWatch(CLI::App& command) {
    auto o = std::make_shared<WatchOptions>();
    AddPath(command, o->path);
    AddInterval(command, o->interval);
    AddValue(command, "--count", o->count,
             "stop after this many changes (default 0: until Ctrl-C)");
    AddJsonFlags(command, o->json, o->ascii,
                 "one JSON object per line: first {sequence, record}, then "
                 "{sequence, changes: {field: {old, new}}, missed} "
                 "(missed: writes between two looks, when there were any)");
    command.add_flag("--timestamps", o->timestamps,
                     "begin each change with the time it was seen, in UTC "
                     "(2026-12-15T10:13:12.345Z; with --json a \"time\" key)");
    command.footer(kWatchNotes);
    return [o] { return Watch(*o); };
}

Runner WireWait(CLI::App& command) {
    auto o = std::make_shared<WaitOptions>();
    AddPath(command, o->path);
    CLI::Option* after = AddValue(command, "--after", o->after,
                                  "the sequence number to wait past (decimal, or 0x hex); "
                                  "default: the record's sequence as the wait starts");
    command
        .add_flag("--exists", o->exists,
                  "wait until a file is at PATH rather than for a change of the record")
        ->excludes(after);
    AddValue(command, "--timeout", o->timeout,
             "give up after this many seconds, 0 .. 31536000 (default: never; 0: look once); "
             "a read that finds the record locked waits for it like every read, "
             "up to about nine seconds more");
    AddInterval(command, o->interval);
    command.footer(kWaitNotes);
    return [o] { return Wait(*o); };
}

} // namespace vekctl
