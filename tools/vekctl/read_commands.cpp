// show and check: the commands that only look at the control file.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "channel/exchange.h"
#include "commands.h"
#include "errors.h"
#include "record_json.h"

namespace vekctl {

namespace {

// --- show ----------------------------------------------------------------------

struct ShowOptions {
    std::string path;
    bool json = false;
    bool ascii = false;
    bool raw = false;
};

// Eleven columns leave at least two spaces after the longest present names, such as shortText with
// nine. A name longer than eleven would be cut.
std::string Pad(const std::string& name) {
    std::string s = name;
    s.resize(11, ' ');
    return s;
}

// Prints 16 bytes a line as offset, hex and text. The 1752 bytes fill 109 lines and half of
// another, at offset 0006d0, where three blanks stand in for each absent byte so that the text
// column stays aligned.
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

// The record is read once, before anything is printed, so the output describes a single state and
// a failed read that throws leaves no partial output.
int Show(const ShowOptions& o) {
    const CtrlRecord record = ReadRecord(MakeTarget(o.path));
    if (o.json) {
        std::cout << DumpJson(ToJson(record), 2, o.ascii) << "\n";
    } else if (o.raw) {
        PrintRaw(record);
    } else {
        for (const Field& f : kFields) {
            std::string value = FormatField(record, f);
            // ownerPid is the one U32 field in the table, so the kind alone selects it. Another
            // U32 field would also be printed with an owner state.
            if (f.kind == FieldKind::U32) value += " (" + OwnerState(ReadU32(record, f)) + ")";
            std::cout << Pad(f.name) << value << "\n";
        }
    }
    return kExitOk;
}

// --- check ---------------------------------------------------------------------

int Check(const std::string& path) {
    // A missing file ends the command with a Failure before either line is printed. Otherwise two
    // independent findings follow, and only the first decides the exit status: a file that is too
    // short for a record can still pass.
    const Target target = MakeTarget(path);
    if (!Exists(path)) throw Failure("no control file at " + target.shown);
    // An empty string means a regular file; otherwise it holds the words for what the path is,
    // which both lines below print.
    const std::string kind = NotARegularFile(path);
    // The server's check, as DllVekCtrlInitServer makes it (a FIFO or a device
    // is not opened: that could wait for a writer).
    const bool serverOk = kind.empty() ? vek::InitServer(path.c_str()) == 0 : false;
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
    const std::uintmax_t size = kind.empty() ? FileSize(path) : 0;
    if (!kind.empty()) {
        std::cout << target.shown << ": no whole record: " << kind << " holds no record\n";
    } else if (size < sizeof(CtrlRecord)) {
        std::cout << target.shown << ": no whole record: the file holds " << size
                  << " bytes, a record " << sizeof(CtrlRecord) << "\n";
    } else if (size == sizeof(CtrlRecord)) {
        std::cout << target.shown << ": a whole record (" << size << " bytes)\n";
    } else {
        // For a file of 1760 bytes this reports 8 bytes after the record.
        std::cout << target.shown << ": a whole record and " << size - sizeof(CtrlRecord)
                  << " bytes after it (the file holds " << size << ")\n";
    }
    return serverOk ? kExitOk : kExitFailed;
}

// After the options in the help of show.
const char kShowNotes[] =
    R"(Texts are printed up to their first NUL (or the field's end) with every byte outside
printable ASCII escaped (\xNN); freeArea shows only its stretch from the first to the
last non-zero byte.  ownerPid says whether that process runs.  The file is opened
read-only and shared-locked: reading needs no write access and creates nothing.)";

// After the options in the help of check.
const char kCheckNotes[] =
    R"(Prints two lines: what the server check says, and whether the file holds a whole
record (by its size).  The exit status is the server check's.)";

} // namespace

Runner WireShow(CLI::App& command) {
    // CLI11 keeps references to these members and writes them while parsing, after this function
    // has returned. The shared pointer captured by the runner keeps them alive until then, so the
    // runner must not be dropped before the parse.
    auto o = std::make_shared<ShowOptions>();
    AddPath(command, o->path);
    CLI::Option* json = AddJsonFlags(command, o->json, o->ascii,
                                     "one JSON object of all fields, as set --from-json reads it");
    // Show tests json before raw, so without this exclusion --raw would be silently ignored when
    // both are given.
    command.add_flag("--raw", o->raw, "hex dump of the 1752 bytes")->excludes(json);
    command.footer(kShowNotes);
    return [o] { return Show(*o); };
}

Runner WireCheck(CLI::App& command) {
    auto path = std::make_shared<std::string>();
    AddPath(command, *path);
    command.footer(kCheckNotes);
    return [path] { return Check(*path); };
}

} // namespace vekctl
