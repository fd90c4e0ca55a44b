// Runs a program (vekctl, the examples) as a separate process with its
// standard input taken from a file and its output captured in files, on POSIX
// and Windows alike.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace vektest {

struct ToolResult {
    int status = -1;    // exit status; -1 when the process had to be killed
    std::string out;    // standard output
    std::string err;    // standard error
    double seconds = 0; // wall time from start to exit
};

// A started process (run as `user`) whose output goes to files in `workDir`.
class RunningTool {
public:
    RunningTool(const std::filesystem::path& workDir, const std::vector<std::string>& argv,
                const std::string& input = {}, ChildUser user = ChildUser::Same);
    ~RunningTool();
    RunningTool(const RunningTool&) = delete;
    RunningTool& operator=(const RunningTool&) = delete;

    // Output written so far.
    std::string Out() const;
    std::string Err() const;
    // Polls until standard output contains `text`; false when the time is up
    // or the process has ended without writing it.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
    // The same for standard error.
    bool WaitForError(const std::string& text, std::chrono::milliseconds timeout);
    // Sends SIGINT (false where WhyNoInterrupt() says why not).
    bool Interrupt();
    std::uint32_t Pid() const { return child_.pid(); }
    // Waits for the exit; kills the process when `timeout` passes first.
    ToolResult Finish(std::chrono::milliseconds timeout);

private:
    bool WaitFor(bool error, const std::string& text, std::chrono::milliseconds timeout);

    std::filesystem::path outPath_, errPath_, inPath_;
    Child child_;
    std::chrono::steady_clock::time_point start_;
};

// Runs to completion (killed after `timeout`).
ToolResult RunTool(const std::filesystem::path& workDir, const std::vector<std::string>& argv,
                   const std::string& input = {},
                   std::chrono::milliseconds timeout = std::chrono::seconds(60));

} // namespace vektest
