// init: write a client's initial record, by the rule a client's attach
// follows for taking the file over.
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "channel/attach.h"
#include "record/ctrl_file.h"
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

// A file that is there must look like a control file: a regular file holding
// nothing or one record, unless forced.
void CheckFileKind(const Target& target, bool force) {
    const std::string kind = NotARegularFile(target.path);
    if (!kind.empty()) throw Failure("refusing to initialise " + target.shown + ": it is " + kind);
    RefuseOtherFile(target, FileSize(target.path), force, "initialise", "overwrite");
}

// Writes the initial record by the rule, and in the very step, of a client's
// attach: a running owner keeps the file unless forced, and a record read is
// continued (the new record's sequence is one above the file's).  A file
// shorter than a record names no owner: it is simply filled.
int Init(const InitOptions& o) {
    const Target target = MakeTarget(o.path);
    const std::uint32_t owner =
        o.owner ? static_cast<std::uint32_t>(ParseIntegerText("--owner", *o.owner, kUnsigned32))
                : vek::platform::CurrentProcessId();
    if (Exists(o.path)) CheckFileKind(target, o.force);
    CtrlRecord record;
    CtrlRecord previous;
    vek::TakeOver found = vek::TakeOver::Unreadable;
    if (vek::AttachRecord(o.path.c_str(), owner, o.force, &record, &found, &previous) != 0) {
        switch (found) {
        case vek::TakeOver::OwnerAlive:
            throw Failure("refusing to initialise " + target.shown + ": " + FailureCause() +
                          ": process " + std::to_string(previous.ownerPid) +
                          " is recorded in ownerPid; use --force to overwrite");
        case vek::TakeOver::Unreadable:
            // Not opened, not locked or not readable: the owner is unknown.
            throw Failure(LibraryFailure(
                vek::LastCtrlError() == vek::CTRL_ERR_READ ? "cannot read" : "cannot initialise",
                target));
        case vek::TakeOver::NoRecord:
        case vek::TakeOver::OwnerGone:
            break;
        }
        throw Failure(LibraryFailure("cannot write", target));
    }
    if (found == vek::TakeOver::OwnerAlive) {
        std::cerr << "vekctl: note: replaced the record of running owner " << previous.ownerPid
                  << " (--force)\n";
    }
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
