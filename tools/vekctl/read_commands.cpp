// show, get, diff and check: the commands that only look at control files.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "channel/exchange.h"
#include "commands.h"
#include "errors.h"
#include "record_json.h"
#include "text.h"

namespace vekctl {

namespace {

// --- show ----------------------------------------------------------------------

struct ShowOptions {
    std::string path;
    bool json = false;
    bool ascii = false;
    bool raw = false;
    bool partial = false;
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

int Show(const ShowOptions& o) {
    const CtrlRecord record = ReadWholeRecord(MakeTarget(o.path), o.partial);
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

// --- check ---------------------------------------------------------------------

int Check(const std::string& path) {
    const Target target = MakeTarget(path);
    if (!Exists(path)) throw Failure("no control file at " + target.shown);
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
    std::string problem;
    if (!kind.empty()) {
        problem = target.shown + ": no whole record: " + kind + " holds no record";
    } else if (size < sizeof(CtrlRecord)) {
        problem = target.shown + ": no whole record: the file holds " + std::to_string(size) +
                  " bytes, a record " + std::to_string(sizeof(CtrlRecord));
    } else if (size > sizeof(CtrlRecord)) {
        problem = target.shown + ": not a control file?  A record and " +
                  std::to_string(size - sizeof(CtrlRecord)) + " bytes after it (the file holds " +
                  std::to_string(size) + ")";
    }
    if (problem.empty()) {
        std::cout << target.shown << ": a whole record (" << size << " bytes)\n";
    } else {
        std::cout << problem << "\n";
    }
    if (!serverOk) return kExitFailed;
    return problem.empty() ? kExitOk : kExitNoRecord;
}

// --- get -----------------------------------------------------------------------

struct GetOptions {
    std::string path;
    std::vector<std::string> fields;
    bool json = false;
    bool partial = false;
};

// A field's value as a script reads it: integers in decimal, a text up to its
// first NUL with every byte outside printable ASCII as \xNN, a byte field as
// hex digits over its whole length.
std::string BareValue(const CtrlRecord& record, const Field& field) {
    switch (field.kind) {
    case FieldKind::U32:
        return std::to_string(ReadU32(record, field));
    case FieldKind::I32:
        return std::to_string(ReadI32(record, field));
    case FieldKind::Text: {
        const unsigned char* p = FieldBytes(record, field);
        std::string out;
        for (std::size_t i = 0; i < field.size && p[i] != 0; ++i) AppendPrintable(out, p[i]);
        return out;
    }
    case FieldKind::Bytes:
        return Hex(FieldBytes(record, field), field.size);
    }
    return {};
}

int Get(const GetOptions& o) {
    // Every name is checked before the file is read.
    std::vector<const Field*> fields;
    for (const std::string& name : o.fields) {
        const Field* field = FindField(name);
        if (field == nullptr) throw InputError(UnknownField(name, "", true));
        fields.push_back(field);
    }
    const CtrlRecord record = ReadWholeRecord(MakeTarget(o.path), o.partial);
    for (const Field* f : fields) {
        if (o.json) {
            std::cout << DumpJson(FieldToJson(record, *f), -1, false) << "\n";
        } else {
            std::cout << BareValue(record, *f) << "\n";
        }
    }
    return kExitOk;
}

// --- diff ----------------------------------------------------------------------

struct DiffOptions {
    std::string first;
    std::string second;
    bool partial = false;
};

// A record from a control file, or from a JSON dump (show --json) for a file
// whose first byte other than white space is "{" and that is not exactly a
// record's size.
CtrlRecord LoadRecordSource(const std::string& path, bool partial) {
    const Target target = MakeTarget(path);
    RequireRecordFile(target);
    if (FileSize(path) != sizeof(CtrlRecord)) {
        std::FILE* in = std::fopen(path.c_str(), "rb");
        int c = EOF;
        if (in != nullptr) {
            do {
                c = std::fgetc(in);
            } while (c == ' ' || c == '\t' || c == '\n' || c == '\r');
            std::fclose(in);
        }
        if (c == '{') return RecordFromJson(LoadJsonInput(path));
    }
    return ReadWholeRecord(target, partial);
}

int DiffRecords(const DiffOptions& o) {
    CtrlRecord a, b;
    try {
        a = LoadRecordSource(o.first, o.partial);
        b = LoadRecordSource(o.second, o.partial);
    } catch (const Failure& e) {
        throw Trouble(e.what());
    }
    const std::vector<Change> changes = Diff(a, b);
    for (const Change& c : changes)
        std::cout << c.field->name << ": " << c.before << " -> " << c.after << "\n";
    return changes.empty() ? kExitOk : kExitFailed;
}

// After the options in the help of show.
const char kShowNotes[] =
    R"(Texts are printed up to their first NUL (or the field's end) with every byte outside
printable ASCII escaped (\xNN); freeArea shows only its stretch from the first to the
last non-zero byte.  ownerPid says whether that process runs.  The file is opened
read-only and never locked: reading needs no write access, creates nothing and makes
no writer wait (a write under way is waited for, and never half seen).
A file that is not exactly one record (1752 bytes) is no control file: show says so
and exits 3, unless --partial.)";

// After the options in the help of check.
const char kCheckNotes[] =
    R"(Prints two lines: what the server check says, and whether the file holds a whole
record (by its size).  Exit status: 0 the server check passed and the file holds
exactly one record; 1 the server check failed (or was not made: a directory, a FIFO);
3 the server check passed, but the file holds no whole record (it is shorter, empty
too, or longer than a record: not a control file?).)";

// After the options in the help of get.
const char kGetNotes[] =
    R"(Prints each field's value alone on a line, in the order named: integers in decimal
(ownerPid unsigned, the others signed), a text up to its first NUL with every byte
outside printable ASCII as \xNN (a backslash stays as it is: --json is exact), a byte
field as two hex digits a byte over its whole length.  Exit status as show's.)";

// After the options in the help of diff.
const char kDiffNotes[] =
    R"(Prints each field that differs as "field: A's value -> B's value", as set and watch
print changes, and nothing when the records are the same.  A file of exactly 1752
bytes is a record; a file that starts with "{" is a JSON dump, which must name every
field.  Exit status, as diff(1): 0 the same, 1 different, 2 bad usage or bad JSON,
3 a file holds no whole record (--partial compares it anyway), 4 a file cannot be read.)";

} // namespace

Runner WireShow(CLI::App& command) {
    auto o = std::make_shared<ShowOptions>();
    AddPath(command, o->path);
    CLI::Option* json = AddJsonFlags(command, o->json, o->ascii,
                                     "one JSON object of all fields, as set --from-json reads it");
    command.add_flag("--raw", o->raw, "hex dump of the 1752 bytes")->excludes(json);
    AddPartial(command, o->partial,
               "show a file that is not exactly one record anyway (exit 0): a longer file's "
               "first 1752 bytes, a shorter file's bytes with the rest as zero; a note on "
               "standard error says which");
    command.footer(kShowNotes);
    return [o] { return Show(*o); };
}

Runner WireGet(CLI::App& command) {
    auto o = std::make_shared<GetOptions>();
    AddPath(command, o->path);
    command.add_option("FIELD", o->fields, "the fields to print, one value a line")->required();
    command.add_flag("--json", o->json,
                     "each value as JSON (exact: a text as a string, one character per byte)");
    AddPartial(command, o->partial,
               "read a file that is not exactly one record anyway (exit 0), as show --partial");
    command.footer(kGetNotes);
    return [o] { return Get(*o); };
}

Runner WireDiff(CLI::App& command) {
    auto o = std::make_shared<DiffOptions>();
    command.add_option("A", o->first, "a control file, or a JSON dump of one (show --json)")
        ->required();
    command.add_option("B", o->second, "the same, to compare with A")->required();
    AddPartial(command, o->partial,
               "compare a control file that is not exactly one record anyway, as show --partial");
    command.footer(kDiffNotes);
    return [o] { return DiffRecords(*o); };
}

Runner WireCheck(CLI::App& command) {
    auto path = std::make_shared<std::string>();
    AddPath(command, *path);
    command.footer(kCheckNotes);
    return [path] { return Check(*path); };
}

} // namespace vekctl
