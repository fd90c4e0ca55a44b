/*
 * Runs a program with its input, output and error streams tied to files in a work directory. The
 * constructor writes the input file and starts the child; WaitFor polls the growing output while
 * it runs; Finish waits for the end, or kills the child at the timeout, and then reads both files.
 * As the streams are files and not pipes, a child cannot stall because nobody is reading.
 */
#include "tool_runner.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

namespace vektest {

namespace {

std::string Slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    // Windows programs end their lines with CR LF.
    std::string text = all.str(), out;
    // Drops a CR only directly before LF, so a lone CR in the output stays visible to the tests.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    }
    return out;
}

} // namespace

RunningTool::RunningTool(const std::filesystem::path& workDir, const std::vector<std::string>& argv,
                         const std::string& input, ChildUser user) {
    static std::atomic<int> counter{0};
    // Gives each run in this process its own three files, even when runs share a directory or
    // start on several threads.
    const std::string n = std::to_string(counter.fetch_add(1));
    outPath_ = workDir / ("tool_out_" + n);
    errPath_ = workDir / ("tool_err_" + n);
    inPath_ = workDir / ("tool_in_" + n);
    {
        // The block closes the stream, so the whole input is on disk before the child opens it.
        std::ofstream in(inPath_, std::ios::binary);
        in << input;
    }
    start_ = std::chrono::steady_clock::now();
    child_ = Child(argv, StdFiles{inPath_, outPath_, errPath_}, user);
}

RunningTool::~RunningTool() = default; // the child, when it still runs, is killed

std::string RunningTool::Out() const { return Slurp(outPath_); }
std::string RunningTool::Err() const { return Slurp(errPath_); }

bool RunningTool::WaitFor(bool error, const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto has = [&] { return (error ? Err() : Out()).find(text) != std::string::npos; };
    for (;;) {
        if (has()) return true;
        if (!child_.started() || std::chrono::steady_clock::now() > deadline) return false;
        // Looks once more, as the child may have written the text after the look above and then
        // ended.
        if (child_.Exited(nullptr)) return has();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool RunningTool::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    return WaitFor(false, text, timeout);
}

bool RunningTool::WaitForError(const std::string& text, std::chrono::milliseconds timeout) {
    return WaitFor(true, text, timeout);
}

bool RunningTool::Interrupt() { return child_.Interrupt(); }

ToolResult RunningTool::Finish(std::chrono::milliseconds timeout) {
    ToolResult result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = -1;
    bool exited = false;
    while (!(exited = child_.Exited(&status)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!exited) {
        child_.Kill();
        // A run stopped at the timeout reports -1, not the status the kill left.
        status = -1;
    }
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    result.status = status;
    result.out = Out();
    result.err = Err();
    return result;
}

ToolResult RunTool(const std::filesystem::path& workDir, const std::vector<std::string>& argv,
                   const std::string& input, std::chrono::milliseconds timeout) {
    RunningTool tool(workDir, argv, input);
    return tool.Finish(timeout);
}

} // namespace vektest
