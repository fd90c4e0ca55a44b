// vekctl's commands.  Each adds its own options, bound to an options struct
// of its own, to its part of the command line, and returns what runs it once
// the line is parsed.  main.cpp holds the table of them.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "follow.h"

namespace CLI {
class App;
class Option;
} // namespace CLI

namespace vekctl {

// Runs the command with the options as parsed; returns the exit status.
using Runner = std::function<int()>;

Runner WireShow(CLI::App& command);    // read_commands.cpp
Runner WireGet(CLI::App& command);     // read_commands.cpp
Runner WireDiff(CLI::App& command);    // read_commands.cpp
Runner WireCheck(CLI::App& command);   // read_commands.cpp
Runner WireSave(CLI::App& command);    // copy_commands.cpp
Runner WireRestore(CLI::App& command); // copy_commands.cpp
Runner WireTop(CLI::App& command);     // top_command.cpp
Runner WireSet(CLI::App& command);     // set_command.cpp
Runner WireInit(CLI::App& command);    // init_command.cpp
Runner WireWatch(CLI::App& command);   // follow_commands.cpp
Runner WireWait(CLI::App& command);    // follow_commands.cpp

// --- Options more than one command takes (options.cpp) ------------------------

// The control file, the first positional of every command.
void AddPath(CLI::App& command, std::string& path);

// --json with `what` as its help, and --ascii, which needs it.
CLI::Option* AddJsonFlags(CLI::App& command, bool& json, bool& ascii, const char* what);

// --partial with `help`: go on with a file that is not exactly one record.
void AddPartial(CLI::App& command, bool& partial, const char* help);

// An option with one value, kept as given (empty when the option is not):
// the command checks it, so that its message and exit status are vekctl's.
CLI::Option* AddValue(CLI::App& command, const char* name, std::optional<std::string>& value,
                      const char* help);

// --interval, the fall-back period of watch and wait.
void AddInterval(CLI::App& command, std::optional<std::string>& interval);
// The fall-back period in whole milliseconds, 1000 when not given.
Milliseconds IntervalOption(const std::optional<std::string>& interval);

// A sequence number given on the command line, by the same rules as the field.
std::int32_t SequenceOption(const char* option, const std::string& text);

} // namespace vekctl
