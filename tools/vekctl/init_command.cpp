// init: write a client's initial record, by the rule a client's attach
// follows for taking the file over.
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "channel/attach.h"
#include "commands.h"
#include "errors.h"
#include "numbers.h"
#include "platform/platform.h"

namespace vekctl {

namespace {

struct InitOptions {
    std::string path;
    bool force = false;
    std::optional<std::string> owner; // default: vekctl's own process id
};

// Whether the file may be written over, asked as a client's attach asks it:
// a running owner keeps the file unless forced, and a record read is
// continued (the new record's sequence is one above the file's).  A file
// shorter than a record names no owner: it is simply filled.
void TakeOver(const Target& target, bool force) {
    const std::string kind = NotARegularFile(target.path);
    if (!kind.empty()) throw Failure("refusing to initialise " + target.shown + ": it is " + kind);
    RefuseOtherFile(target, FileSize(target.path), force, "initialise", "overwrite");
    CtrlRecord previous;
    switch (vek::DecideTakeOver(target.path.c_str(), &previous, vek::CtrlAccess::Inspect)) {
    case vek::TakeOver::NoFile:
    case vek::TakeOver::NoRecord:
    case vek::TakeOver::OwnerGone:
        return;
    case vek::TakeOver::OwnerAlive:
        if (!force) {
            throw Failure("refusing to initialise " + target.shown + ": " + FailureCause() +
                          ": process " + std::to_string(previous.ownerPid) +
                          " is recorded in ownerPid; use --force to overwrite");
        }
        std::cerr << "vekctl: note: replacing the record of running owner " << previous.ownerPid
                  << " (--force)\n";
        return;
    case vek::TakeOver::Unreadable:
        break;
    }
    // Not opened, not locked or not readable: the owner is unknown.
    throw Failure(LibraryFailure("cannot read", target));
}

int Init(const InitOptions& o) {
    const Target target = MakeTarget(o.path);
    const std::uint32_t owner =
        o.owner ? static_cast<std::uint32_t>(ParseIntegerText("--owner", *o.owner, kUnsigned32))
                : vek::platform::CurrentProcessId();
    if (Exists(o.path)) TakeOver(target, o.force);
    CtrlRecord record;
    vek::BuildInitialRecord(&record, owner);
    if (vek::PutCtrlRecord(o.path.c_str(), &record) != 0)
        throw Failure(LibraryFailure("cannot write", target));
    std::cout << "initial record written to " << target.shown << ": ownerPid " << record.ownerPid
              << ", sequence " << record.sequence << "\n";
    return kExitOk;
}

} // namespace

Runner WireInit(CLI::App& command) {
    auto o = std::make_shared<InitOptions>();
    AddPath(command, o->path);
    command.add_flag("--force", o->force,
                     "write even while the recorded owner runs, "
                     "or over a file whose size is neither 0 nor 1752");
    AddValue(command, "--owner", o->owner,
             "process id to record in ownerPid (default: vekctl's own, which ends at once)");
    return [o] { return Init(*o); };
}

} // namespace vekctl
