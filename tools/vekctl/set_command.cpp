// set: change the named fields of the record within one lock.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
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

struct SetOptions {
    std::string path;
    std::vector<std::string> assignments; // FIELD=VALUE
    std::string jsonSource;               // a file, or - for standard input; empty: none
    std::optional<std::string> ifSequence;
    bool force = false;
};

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

int Set(const SetOptions& o) {
    const Target target = MakeTarget(o.path);
    if (o.assignments.empty() && o.jsonSource.empty()) {
        throw InputError("nothing to set: give FIELD=VALUE assignments or --from-json");
    }
    // Everything the user gave is checked before the file is touched.
    Json json;
    if (!o.jsonSource.empty()) json = LoadJsonInput(o.jsonSource);
    const std::vector<Assignment> assignments = ParseAssignments(o.assignments);
    Edit edit;
    edit.json = o.jsonSource.empty() ? nullptr : &json;
    edit.assignments = &assignments;
    if (o.ifSequence) edit.ifSequence = SequenceOption("--if-sequence", *o.ifSequence);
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
    RefuseOtherFile(target, size, o.force, "set in", "change");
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

// How values are written, after the field table in the help of set.
const char kSetValues[] = R"(
Values:
  integers  decimal within the field's range, or 0x and up to 8 hex digits (the 32-bit pattern)
  texts     the bytes as given, no escapes; a shorter text is NUL-padded to the field's end,
            a text of exactly the field's length is stored without a NUL
  bytes     hex digits without 0x, two per byte in file order; fewer bytes than the field are
            zero-padded to its end
keptValue and sequence cannot be set: a Set carries keptValue over from the file and stamps
sequence itself.  In --from-json input these two keys are accepted and ignored (a note says so
when keptValue differs from the file's), keys left out keep the file's values, and FIELD=VALUE
assignments are applied after the JSON.  In JSON, a text is a string with one character
U+0000..U+00FF per byte; the input may hold at most 64 KiB and 8 levels of nesting.
The record is read, changed and written back within one lock: fields not named keep what the
file holds at that moment, and the sequence stamped is one above the file's.  Bad input
changes nothing.)";

} // namespace

Runner WireSet(CLI::App& command) {
    auto o = std::make_shared<SetOptions>();
    AddPath(command, o->path);
    command.add_option("FIELD=VALUE", o->assignments, "fields to change");
    command.add_option("--from-json", o->jsonSource,
                       "take fields from a JSON object (a file, or - for standard input), "
                       "as show --json prints it");
    AddValue(command, "--if-sequence", o->ifSequence,
             "write only while the file still holds this sequence number; "
             "otherwise exit 1 and say which it holds");
    command.add_flag("--force", o->force,
                     "change a file whose size is neither 0 nor 1752 (its first 1752 bytes)");
    command.footer(FieldTable() + kSetValues);
    return [o] { return Set(*o); };
}

} // namespace vekctl
