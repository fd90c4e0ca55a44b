// vekctl: inspect, change and follow a control file from the shell.
//
//   vekctl show    PATH [--json [--ascii] | --raw] [--partial]
//   vekctl get     PATH FIELD... [--json] [--partial]
//   vekctl set     PATH FIELD=VALUE... [--from-json FILE|-] [--if-sequence N] [--force]
//   vekctl watch   PATH [--interval MS] [--count N] [--json [--ascii]] [--timestamps]
//   vekctl wait    PATH [--after SEQ | --exists] [--timeout S] [--interval MS]
//   vekctl diff    A B [--partial]
//   vekctl save    PATH FILE
//   vekctl restore PATH FILE [--force]
//   vekctl top     PATH [--interval MS]
//   vekctl check   PATH
//   vekctl init    PATH [--force] [--owner PID]
//
// Exit status: errors.h.
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "control_file.h"
#include "errors.h"
#include "interrupt.h"
#include "text.h"
#include "vek_ctrl.h"

namespace vekctl {
namespace {

struct Command {
    const char* name;
    const char* help; // for vekctl --help
    Runner (*wire)(CLI::App& command);
};

const Command kCommands[] = {
    {"show",
     "Read the record and print every field by name. Never creates a file. "
     "Exit 3 when the file is not exactly one record, unless --partial.",
     WireShow},
    {"get", "Print the named fields' bare values, one a line, for scripts.", WireGet},
    {"set",
     "Change the named fields of the record within one lock and write it back; "
     "prints the changes and the sequence number stamped.",
     WireSet},
    {"watch",
     "Follow the record: print each new sequence number with the fields that changed "
     "(old -> new). Stops on Ctrl-C or after --count changes.",
     WireWatch},
    {"wait",
     "Wait until the record's sequence number differs from --after (default: the next change), "
     "then print it (exit 0); exit 1 on timeout, 4 on failure. --exists waits for the file.",
     WireWait},
    {"diff",
     "Compare two records (control files or show --json dumps) field by field: "
     "exit 0 the same, 1 different.",
     WireDiff},
    {"save", "Copy the record's 1752 bytes, read whole and without a lock, to a file.", WireSave},
    {"restore",
     "Write a saved record back byte for byte within one lock; refuses while the recorded "
     "owner runs.",
     WireRestore},
    {"top",
     "Full-screen live view of every field, changes highlighted, the sequence rate and "
     "whether the owner runs; q or Ctrl-C quits.",
     WireTop},
    {"check",
     "The server's check (exists and can be opened for reading and writing) and whether a "
     "whole record is there: exit 0 both, 1 the check failed, 3 passed but no whole record. "
     "Creates, locks and changes nothing.",
     WireCheck},
    {"init",
     "Write a client's initial record (ownerPid, starMark \"*********\", all else zero) at PATH, "
     "continuing the file's sequence numbers; refuses while the recorded owner runs, "
     "and over a file that is no control file.",
     WireInit},
};

// A first argument that is no option and no command: name the closest command.
void RefuseUnknownCommand(int argc, char** argv) {
    if (argc < 2 || argv[1][0] == '-') return;
    std::vector<std::string_view> names;
    std::string list;
    for (const Command& c : kCommands) {
        if (argv[1] == std::string_view(c.name)) return;
        names.push_back(c.name);
        list += (list.empty() ? "" : ", ") + std::string(c.name);
    }
    std::string message = "unknown command \"" + Shortened(argv[1]) + "\"";
    if (const char* closest = Closest(argv[1], names))
        message += std::string("; did you mean \"") + closest + "\"?";
    throw InputError(message + " (commands: " + list + "; vekctl --help)");
}

int Run(int argc, char** argv) {
    CLI::App app{
        "Inspect, change and follow a vek_ctrl control file (a 1752-byte record).\n"
        "Exit status: 0 success; 1 the operation failed (wait: timed out; diff: the\n"
        "records differ; check: the server check failed); 2 bad usage or bad input;\n"
        "3 the file holds no whole record, or more than a record (not a control file?);\n"
        "4 wait or diff failed; 130 interrupted by Ctrl-C before anything was written.",
        "vekctl"};
    app.set_version_flag("--version", std::string("vekctl ") + VEK_CTRL_VERSION_STRING);
    app.require_subcommand(1);
    // Paths such as /tmp/vek_ctrl.tmp are paths, not "/option"s, on Windows too
    // (set before the commands, which inherit it).
    app.allow_windows_style_options(false);
    app.footer(
        "'vekctl COMMAND --help' describes a command; "
        "'vekctl set --help' lists the record's fields.");

    std::vector<std::pair<CLI::App*, Runner>> commands;
    for (const Command& c : kCommands) {
        CLI::App* command = app.add_subcommand(c.name, c.help);
        commands.emplace_back(command, c.wire(*command));
    }

    RefuseUnknownCommand(argc, argv);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // The parser's message may quote the arguments: escaped like every message.
        throw InputError(std::string(e.what()) + " (vekctl --help)");
    }

    CatchInterrupt();
    ReportLockWaits();
    for (const auto& [command, run] : commands) {
        if (command->parsed()) return run();
    }
    return kExitUsage;
}

} // namespace
} // namespace vekctl

int main(int argc, char** argv) {
    // Every message may quote input or a path: nothing in it may drive a terminal.
    auto report = [](const std::exception& e, int status) {
        std::cerr << "vekctl: " << vekctl::Printable(e.what(), true) << "\n";
        return status;
    };
    try {
        return vekctl::Run(argc, argv);
    } catch (const vekctl::InputError& e) {
        return report(e, vekctl::kExitUsage);
    } catch (const vekctl::NoWholeRecord& e) {
        return report(e, vekctl::kExitNoRecord);
    } catch (const vekctl::Trouble& e) {
        return report(e, vekctl::kExitTrouble);
    } catch (const vekctl::Interrupted& e) {
        return report(e, vekctl::kExitInterrupted);
    } catch (const std::exception& e) { // vekctl::Failure among them
        return report(e, vekctl::kExitFailed);
    }
}
