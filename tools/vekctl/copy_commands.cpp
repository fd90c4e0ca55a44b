// save and restore: the record's 1752 bytes, byte for byte, to a file and
// back: save reads them without a lock (as every read of vekctl does),
// restore writes them within one lock span.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "control_file.h"
#include "common/process_state.h"
#include "errors.h"
#include "platform/platform.h"
#include "record/ctrl_file.h"
#include "record_fields.h"
#include "text.h"

namespace vekctl {

namespace {

struct CopyOptions {
    std::string path;
    std::string file;
    bool force = false;
};

// --- save ------------------------------------------------------------------------

int Save(const CopyOptions& o) {
    const Target target = MakeTarget(o.path);
    const std::string shownFile = Printable(o.file);
    // Read whole, as no transfer left it half done, and without a lock.
    const CtrlRecord record = ReadWholeRecord(target, false);
    std::FILE* out = std::fopen(o.file.c_str(), "wb");
    if (out == nullptr) {
        throw Failure("cannot write " + shownFile + ": " + std::strerror(errno));
    }
    const bool written = std::fwrite(&record, sizeof record, 1, out) == 1;
    const int savedErrno = errno;
    const bool closed = std::fclose(out) == 0;
    if (!written || !closed) {
        throw Failure("cannot write " + shownFile + ": " +
                      std::strerror(written ? errno : savedErrno));
    }
    std::cout << "saved the record of " << target.shown << " (sequence " << record.sequence
              << ") to " << shownFile << "\n";
    return kExitOk;
}

// --- restore ---------------------------------------------------------------------

// The saved record: a regular file of exactly one record.
CtrlRecord LoadSaved(const std::string& file) {
    const std::string shown = Printable(file);
    if (!Exists(file)) throw InputError("cannot read the saved record " + shown + ": no such file");
    const std::string kind = NotARegularFile(file);
    if (!kind.empty()) throw InputError("the saved record " + shown + " is " + kind);
    const std::uintmax_t size = FileSize(file);
    if (size != sizeof(CtrlRecord)) {
        throw InputError(shown + " holds " + std::to_string(size) + " bytes, not a record's " +
                         std::to_string(sizeof(CtrlRecord)) + " (vekctl save writes them)");
    }
    CtrlRecord saved;
    std::FILE* in = std::fopen(file.c_str(), "rb");
    if (in == nullptr) {
        throw InputError("cannot read the saved record " + shown + ": " + std::strerror(errno));
    }
    const bool read = std::fread(&saved, sizeof saved, 1, in) == 1;
    std::fclose(in);
    if (!read) throw InputError("cannot read the saved record " + shown);
    return saved;
}

// Closes `fd` (unlocking the record) and throws `message`.
[[noreturn]] void GiveUp(int fd, const std::string& message) {
    vek::UnlockAndCloseCtrlFile(fd);
    throw Failure(message);
}

int Restore(const CopyOptions& o) {
    const Target target = MakeTarget(o.path);
    const CtrlRecord saved = LoadSaved(o.file);
    if (Exists(o.path)) {
        const std::string kind = NotARegularFile(o.path);
        if (!kind.empty()) throw Failure("refusing to restore " + target.shown + ": it is " + kind);
        RefuseOtherFile(target, FileSize(o.path), o.force, "restore", "overwrite");
    }
    // The owner is asked, and the record written, within one exclusive lock:
    // no transfer can come between the two.
    const int fd = vek::OpenAndLockCtrlFile(o.path.c_str(), vek::CtrlAccess::Update);
    if (fd < 0) throw Failure(LibraryFailure("cannot restore", target));
    CtrlRecord current;
    std::memset(&current, 0, sizeof current);
    const bool hadRecord = vek::ReadCtrlRecord(fd, &current) == sizeof current;
    if (hadRecord && current.ownerPid != 0 && vek::process::Runs(current.ownerPid)) {
        if (!o.force) {
            GiveUp(fd, "refusing to restore " + target.shown + ": process " +
                           std::to_string(current.ownerPid) +
                           " is recorded in its ownerPid and runs; use --force to overwrite");
        }
        std::cerr << "vekctl: note: replacing the record of running owner " << current.ownerPid
                  << " (--force)\n";
    }
    if (vek::WriteCtrlRecord(fd, &saved) != sizeof saved) {
        GiveUp(fd, LibraryFailure("cannot restore", target));
    }
    if (vek::UnlockAndCloseCtrlFile(fd) != 0) {
        throw Failure("cannot restore " + target.shown +
                      ": closing it failed: " + std::strerror(errno));
    }
    if (hadRecord) {
        const std::vector<Change> changes = Diff(current, saved);
        for (const Change& c : changes)
            std::cout << c.field->name << ": " << c.before << " -> " << c.after << "\n";
        if (changes.empty()) std::cout << "no field changed\n";
    }
    std::cout << "restored " << target.shown << " from " << Printable(o.file) << ": sequence "
              << saved.sequence << ", byte for byte as saved\n";
    // A waiter compares sequence numbers: one that holds this number sleeps on.
    if (hadRecord && saved.sequence == current.sequence &&
        std::memcmp(&saved, &current, sizeof saved) != 0) {
        std::cerr << "vekctl: note: the file held sequence " << current.sequence
                  << " already: a process waiting for another sequence is not woken\n";
    }
    return kExitOk;
}

// After the options in the help of save.
const char kSaveNotes[] =
    R"(Writes the 1752 bytes of the record, read whole and without a lock, to FILE as they
are (FILE is replaced).  A control file that is not exactly one record is refused
with exit status 3.  vekctl restore writes them back.)";

// After the options in the help of restore.
const char kRestoreNotes[] =
    R"(Writes the 1752 bytes of FILE (made by vekctl save) over the record, byte for byte,
within one exclusive lock: the sequence and keptValue are those saved, not stamped
by the rules of a Set.  A process waiting for a sequence other than the file's
wakes; one that holds the saved number does not.  Within the same lock the record
in the file is read first: while the process recorded in its ownerPid runs, the
restore is refused unless --force.  A missing control file is created.  Prints the
fields that changed.  FILE of another size is bad input (exit status 2).)";

} // namespace

Runner WireSave(CLI::App& command) {
    auto o = std::make_shared<CopyOptions>();
    AddPath(command, o->path);
    command.add_option("FILE", o->file, "where to keep the record's bytes")->required();
    command.footer(kSaveNotes);
    return [o] { return Save(*o); };
}

Runner WireRestore(CLI::App& command) {
    auto o = std::make_shared<CopyOptions>();
    AddPath(command, o->path);
    command.add_option("FILE", o->file, "a record kept by vekctl save")->required();
    command.add_flag("--force", o->force,
                     "write even while the recorded owner runs, "
                     "or over a file whose size is neither 0 nor 1752 (its first 1752 bytes)");
    command.footer(kRestoreNotes);
    return [o] { return Restore(*o); };
}

} // namespace vekctl
