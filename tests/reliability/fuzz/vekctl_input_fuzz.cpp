// libFuzzer target: vekctl's field assignments (FIELD=VALUE) and JSON input.
// The first byte picks the kind: even for JSON, odd for assignments, one per
// line.  Bad input must come back as an InputError that leaves the record
// alone and whose message is printable ASCII; good input changes only the
// fields it names, never keptValue or sequence through JSON, and JSON output
// (which holds no control character) read back gives the same record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "record_json.h"

namespace {

[[noreturn]] void Breach(const char* what) {
    std::fprintf(stderr, "rule broken: %s\n", what);
    std::abort();
}
void Expect(bool ok, const char* what) {
    if (!ok) Breach(what);
}

// Messages quote nothing that could drive a terminal.
void ExpectPrintable(const char* message) {
    for (const char* p = message; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        Expect(c >= 0x20 && c < 0x7F, "an error message holds a byte that is not printable ASCII");
    }
}

CtrlRecord Start() {
    CtrlRecord r;
    auto* p = reinterpret_cast<unsigned char*>(&r);
    for (std::size_t i = 0; i < sizeof r; ++i) p[i] = static_cast<unsigned char>(i * 29 + 3);
    return r;
}

bool Same(const CtrlRecord& a, const CtrlRecord& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Only the bytes of `field` may differ.
bool OnlyFieldChanged(const CtrlRecord& before, const CtrlRecord& after,
                      const vekctl::Field& field) {
    const auto* a = reinterpret_cast<const unsigned char*>(&before);
    const auto* b = reinterpret_cast<const unsigned char*>(&after);
    for (std::size_t i = 0; i < sizeof before; ++i) {
        if (a[i] != b[i] && (i < field.offset || i >= field.offset + field.size)) return false;
    }
    return true;
}

void FuzzJson(std::string_view text) {
    vekctl::Json json;
    try {
        json = vekctl::ParseJsonInput(text, "the input");
    } catch (const vekctl::InputError& e) {
        // Malformed, too long or too deep, or a number beyond what the parser
        // holds: vekctl refuses it before touching anything, and the message
        // quotes nothing of the input.
        ExpectPrintable(e.what());
        return;
    }
    CtrlRecord record = Start();
    const CtrlRecord before = record;
    std::vector<std::string> ignored;
    try {
        vekctl::ApplyJson(record, json, &ignored);
    } catch (const vekctl::InputError& e) {
        Expect(Same(record, before), "rejected JSON changed the record");
        ExpectPrintable(e.what());
        return;
    }
    Expect(record.keptValue == before.keptValue, "JSON changed keptValue");
    Expect(record.sequence == before.sequence, "JSON changed sequence");
    // What vekctl prints as JSON holds no control character (DEL and C1
    // included), with or without --ascii.
    for (const bool ascii : {false, true}) {
        const std::string text = vekctl::DumpJson(vekctl::ToJson(record), 2, ascii);
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            Expect((c >= 0x20 || c == '\n') && c != 0x7F, "JSON output holds a control byte");
            Expect(!(c == 0xC2 && i + 1 < text.size() &&
                     static_cast<unsigned char>(text[i + 1]) < 0xA0),
                   "JSON output holds a C1 character");
            Expect(!ascii || c < 0x80, "JSON output with --ascii holds a byte above ASCII");
        }
    }
    // What vekctl prints as JSON reads back as the same record.
    CtrlRecord again{};
    std::vector<std::string> skipped;
    vekctl::ApplyJson(again, vekctl::ToJson(record), &skipped);
    again.keptValue = record.keptValue;
    again.sequence = record.sequence;
    Expect(Same(again, record), "JSON output does not read back as the same record");
    Expect(skipped.size() == 2, "keptValue and sequence were not both reported as ignored");
}

void FuzzAssignments(std::string_view text) {
    CtrlRecord record = Start();
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        const auto eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        const vekctl::Field* field = vekctl::FindField(line.substr(0, eq));
        if (field == nullptr) continue;
        const CtrlRecord before = record;
        try {
            vekctl::AssignFromText(record, *field, line.substr(eq + 1));
        } catch (const vekctl::InputError& e) {
            Expect(Same(record, before), "a rejected assignment changed the record");
            ExpectPrintable(e.what());
            continue;
        }
        Expect(field->notSettable == nullptr,
               "an assignment to keptValue or sequence went through");
        Expect(OnlyFieldChanged(before, record, *field), "an assignment changed another field");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 16384) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        FuzzJson(text);
    } else {
        FuzzAssignments(text);
    }
    return 0;
}
