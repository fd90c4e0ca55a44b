// vekctl on Windows: the system's own words for a failure, and top printing
// its view as lines.  (vekctl_test holds the cases every system shares;
// tests/vekctl/check_top_console.sh runs top on a console under Wine.)
#include "common/windows_headers.h"

#include <gtest/gtest.h>

#include <shellapi.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "tool_checks.h" // Initial, WriteFromHere
#include "tool_runner.h"

#ifndef VEKCTL_PROGRAM
#error "VEKCTL_PROGRAM must name the vekctl binary"
#endif
#ifndef VEKCTL_COUNTED_PROGRAM
#error "VEKCTL_COUNTED_PROGRAM must name vekctl's build that counts its lock waits"
#endif
#ifndef VEKCTL_MANUAL
#error "VEKCTL_MANUAL must name docs/vekctl.md"
#endif

namespace vektest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What the system says of `error` in English, as vekctl quotes it: its text
// without the line end and the full stop, and the number.
std::string SystemWords(DWORD error) {
    char text[512];
    DWORD n =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                       MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), text, sizeof text, nullptr);
    std::string words(text, n);
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' ' ||
                              words.back() == '.'))
        words.pop_back();
    return words + " (Windows error " + std::to_string(error) + ")";
}

class VekctlWindowsTest : public CtrlTest {
protected:
    void Store(const CtrlRecord& r) { WriteBytes(path, RecordBytes(r)); }
};

// Each failure in the system's words with its number: a handle that shares
// no writing (32, "being used by another process"), a lock that another
// process holds (33, "locked a portion of the file"), a name the system
// refuses (123) and a folder that is not there (3).  None is "Permission
// denied" or "Invalid argument", the C run-time's words for the first three.
TEST_F(VekctlWindowsTest, AFailureIsSaidInTheSystemsWordsWithItsNumber) {
    Store(Initial(0, 2));
    const std::string bad = (dir.path() / "a|b").string();
    const std::string missing = (dir.path() / "no such folder" / "vek_ctrl.tmp").string();
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        std::string said;
    } cases[] = {
        {"sharing violation",
         {VEKCTL_PROGRAM, "set", path, "valueA=5"},
         "vekctl: cannot set " + path + ": code 1, could not open or create the file: " +
             SystemWords(ERROR_SHARING_VIOLATION) + " (CTRL_ERR_OPEN)"},
        {"lock held by another process",
         {VEKCTL_COUNTED_PROGRAM, "set", path, "valueA=5"},
         "vekctl: cannot set " + path + ": code 7, the record stayed locked through ten " +
             "attempts: " + SystemWords(ERROR_LOCK_VIOLATION) + " (CTRL_ERR_LOCK)"},
        {"a name the system refuses",
         {VEKCTL_PROGRAM, "init", bad},
         "vekctl: cannot initialise " + bad + ": code 1, could not open or create the file: " +
             SystemWords(ERROR_INVALID_NAME) + " (CTRL_ERR_OPEN)"},
        {"a missing folder",
         {VEKCTL_PROGRAM, "init", missing},
         "vekctl: cannot initialise " + missing + ": code 1, could not open or create the file: " +
             SystemWords(ERROR_PATH_NOT_FOUND) + " (CTRL_ERR_OPEN)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE denying = INVALID_HANDLE_VALUE;
        Child holder;
        if (std::string(c.what) == "sharing violation") {
            denying = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_NE(denying, INVALID_HANDLE_VALUE) << GetLastError();
        } else if (std::string(c.what) == "lock held by another process") {
            holder = StartLockHolder(path, 30000);
        }
        const ToolResult r = RunTool(dir.path(), c.argv, {}, 60s);
        if (denying != INVALID_HANDLE_VALUE) CloseHandle(denying);
        holder.Kill();
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(c.said + "\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Permission denied"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Invalid argument"), std::string::npos) << r.err;
    }
    EXPECT_EQ(ReadBytes(path), RecordBytes(Initial(0, 2)));
    EXPECT_FALSE(fs::exists(bad));
}

// top --lines needs no console: the whole view once, then each change by
// another process with the fields it changed; it ends when the file goes
// (status 1, saying so), and at once on a q read from its input (status 0).
TEST_F(VekctlWindowsTest, TopAsLinesShowsTheViewThenEachChange) {
    Store(Initial(0, 4));
    {
        RunningTool top(dir.path(), {VEKCTL_PROGRAM, "top", "--lines", path});
        ASSERT_TRUE(top.WaitForOutput("no change seen yet\n", 60s)) << top.Out() << top.Err();
        WriteFromHere(path, [](CtrlRecord& r) {
            r.valueA = 42;
            std::strcpy(r.textB, "new");
        });
        ASSERT_TRUE(top.WaitForOutput("  textB      \"new\"\n", 60s)) << top.Out() << top.Err();
        ASSERT_TRUE(DeleteFileA(path.c_str())) << GetLastError();
        const ToolResult r = top.Finish(60s);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("the control file at " + path + " is gone"), std::string::npos)
            << r.err;
        const std::string view = r.out;
        for (const std::string& line :
             {"vekctl top  " + path + "    (q or Ctrl-C quits)", std::string("valueA     0"),
              std::string("starMark   2a2a2a2a2a2a2a2a2a (\"*********\")"),
              std::string("last change: sequence 4 -> 5 at "), std::string("  valueA     42\n"),
              std::string("  sequence   5\n")}) {
            EXPECT_NE(view.find(line), std::string::npos) << line << "\n" << view;
        }
        // Only the changed fields after the change.
        EXPECT_EQ(view.find("  valueB"), std::string::npos) << view;
        EXPECT_EQ(view.find('\x1b'), std::string::npos) << "an escape sequence in\n" << view;
    }
    Store(Initial(0, 7));
    const ToolResult quit = RunTool(dir.path(), {VEKCTL_PROGRAM, "top", "--lines", path}, "q", 60s);
    EXPECT_EQ(quit.status, 0) << quit.err;
    EXPECT_NE(quit.out.find("sequence   7\n"), std::string::npos) << quit.out;
    // Without --lines and without a console: refused, and told where to turn.
    const ToolResult refused = RunTool(dir.path(), {VEKCTL_PROGRAM, "top", path}, {}, 60s);
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("top --lines prints the view as lines"), std::string::npos)
        << refused.err;
}

// --- the manual's examples for cmd and PowerShell ------------------------------------------

struct Example {
    std::string command;
    std::string expected; // what it prints, standard output then standard error
};

// The examples of the manual's fenced block `language`: each line that
// starts with `prompt`, with the lines after it up to the next.
std::vector<Example> ManualBlock(const std::string& language, const std::string& prompt) {
    std::ifstream in(VEKCTL_MANUAL);
    std::vector<Example> examples;
    std::string line;
    bool inBlock = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == "```" + language) {
            inBlock = true;
        } else if (inBlock && line == "```") {
            inBlock = false;
        } else if (inBlock && line.rfind(prompt, 0) == 0) {
            examples.push_back({line.substr(prompt.size()), ""});
        } else if (inBlock && !examples.empty()) {
            examples.back().expected += line + "\n";
        }
    }
    return examples;
}

std::string ReadText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string lines;
    for (char c : text)
        if (c != '\r') lines += c;
    return lines;
}

// Runs `line` as cmd runs a line typed at its prompt, in `work`; what it
// printed on standard output, then on standard error.
std::string RunInCmd(const fs::path& work, const std::string& line) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const fs::path outFile = work / "cmd-out.txt";
    const fs::path errFile = work / "cmd-err.txt";
    HANDLE out = CreateFileA(outFile.string().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE err = CreateFileA(errFile.string().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE nul = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul;
    startup.hStdOutput = out;
    startup.hStdError = err;
    // /s: the quotes around the line are cmd's, whatever the line holds.
    std::string commandLine = "cmd.exe /s /c \"" + line + "\"";
    PROCESS_INFORMATION info{};
    const BOOL started = CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, work.string().c_str(), &startup, &info);
    CloseHandle(out);
    CloseHandle(err);
    CloseHandle(nul);
    if (!started) return "(cmd.exe did not start: " + std::to_string(GetLastError()) + ")";
    WaitForSingleObject(info.hProcess, 60000);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return ReadText(outFile) + ReadText(errFile);
}

// A program's arguments as Microsoft's C run-time splits its command line
// (what cmd hands over unchanged).
std::vector<std::string> CmdArguments(const std::string& line) {
    std::vector<std::string> args;
    std::wstring wide(line.begin(), line.end()); // ASCII lines
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(wide.c_str(), &count);
    for (int i = 0; i < count; ++i) {
        std::wstring a = argv[i];
        args.emplace_back(a.begin(), a.end());
    }
    LocalFree(argv);
    return args;
}

// The same as PowerShell splits the manual's lines: words, and strings in
// single quotes (taken as they are, '' standing for ').
std::vector<std::string> PowerShellArguments(const std::string& line) {
    std::vector<std::string> args;
    std::string word;
    bool inWord = false, quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '\'' && i + 1 < line.size() && line[i + 1] == '\'') {
                word += '\'';
                ++i;
            } else if (c == '\'') {
                quoted = false;
            } else {
                word += c;
            }
        } else if (c == '\'') {
            quoted = inWord = true;
        } else if (c == ' ') {
            if (inWord) args.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) args.push_back(word);
    return args;
}

// The part of a line after its pipe (the program's), and what the part
// before it pipes in.
std::pair<std::string, std::string> SplitPipe(const std::string& line) {
    const std::size_t bar = line.find(" | ");
    if (bar == std::string::npos) return {line, ""};
    return {line.substr(bar + 3), line.substr(0, bar)};
}

// The cmd examples run under cmd, one after the other in an empty folder,
// and print what the manual shows; each PowerShell line gives vekctl the
// arguments (and the standard input) of the cmd line it stands beside.
TEST_F(VekctlWindowsTest, TheManualsCmdAndPowerShellExamplesMatchWhatVekctlDoes) {
    const std::vector<Example> cmd = ManualBlock("bat", "> ");
    const std::vector<Example> powerShell = ManualBlock("powershell", "PS> ");
    ASSERT_GE(cmd.size(), 5u) << VEKCTL_MANUAL;
    ASSERT_EQ(powerShell.size(), cmd.size()) << "a PowerShell line for every cmd line";
    const fs::path work = dir.path() / "cmd examples";
    fs::create_directory(work);
    const std::string bin = fs::path(VEKCTL_PROGRAM).parent_path().string();
    char oldPath[32768] = "";
    GetEnvironmentVariableA("PATH", oldPath, sizeof oldPath);
    ASSERT_TRUE(SetEnvironmentVariableA("PATH", (bin + ";" + oldPath).c_str()));
    for (std::size_t i = 0; i < cmd.size(); ++i) {
        SCOPED_TRACE("> " + cmd[i].command);
        EXPECT_EQ(RunInCmd(work, cmd[i].command), cmd[i].expected);
        const auto [cmdProgram, cmdInput] = SplitPipe(cmd[i].command);
        const auto [psProgram, psInput] = SplitPipe(powerShell[i].command);
        EXPECT_EQ(PowerShellArguments(psProgram), CmdArguments(cmdProgram))
            << powerShell[i].command;
        // cmd's echo passes its text as it stands; PowerShell pipes the string.
        const std::string echoed = cmdInput.rfind("echo ", 0) == 0 ? cmdInput.substr(5) : cmdInput;
        const std::vector<std::string> piped = PowerShellArguments(psInput);
        EXPECT_EQ(piped.empty() ? std::string() : piped.front(), echoed) << powerShell[i].command;
    }
    SetEnvironmentVariableA("PATH", oldPath);
}

} // namespace
} // namespace vektest
