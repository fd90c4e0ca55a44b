#include <CLI/CLI.hpp>

#include "commands.h"
#include "numbers.h"

namespace vekctl {

namespace {

// The fall-back period of watch and wait, in whole milliseconds: the longest
// time between two looks at the file when no change notification comes.
constexpr IntegerRule kIntervalRule{1, 3600000, "1 .. 3600000 milliseconds (one hour)", false};
// The help text of --interval states this default and the range of the rule above in words; change
// them together.
constexpr Milliseconds kDefaultInterval{1000};

} // namespace

void AddPath(CLI::App& command, std::string& path) {
    command.add_option("PATH", path, "the control file (e.g. .../vek_ctrl.tmp)")->required();
}

CLI::Option* AddJsonFlags(CLI::App& command, bool& json, bool& ascii, const char* what) {
    CLI::Option* jsonFlag = command.add_flag("--json", json, what);
    command
        .add_flag("--ascii", ascii,
                  "with --json: write every character outside ASCII as \\u00XX "
                  "(control characters, DEL and U+0080..U+009F are escaped always)")
        ->needs(jsonFlag);
    return jsonFlag;
}

void AddPartial(CLI::App& command, bool& partial, const char* help) {
    command.add_flag("--partial", partial, help);
}

// The optional stays empty when the option is not given, so a caller can tell that from an empty
// value.
CLI::Option* AddValue(CLI::App& command, const char* name, std::optional<std::string>& value,
                      const char* help) {
    return command.add_option_function<std::string>(
        name, [&value](const std::string& given) { value = given; }, help);
}

void AddInterval(CLI::App& command, std::optional<std::string>& interval) {
    AddValue(command, "--interval", interval,
             "the fall-back period in milliseconds, 1 .. 3600000 (default 1000): "
             "the longest time between two looks at the record when no change notification "
             "comes (a network share may send none); a change is otherwise seen at once");
}

Milliseconds IntervalOption(const std::optional<std::string>& interval) {
    if (!interval) return kDefaultInterval;
    return Milliseconds(ParseIntegerText("--interval", *interval, kIntervalRule));
}

// The cast loses nothing, as kSigned32 has already bounded the value. Hex is read as a pattern, so
// 0xffffffff gives -1.
std::int32_t SequenceOption(const char* option, const std::string& text) {
    return static_cast<std::int32_t>(ParseIntegerText(option, text, kSigned32));
}

} // namespace vekctl
