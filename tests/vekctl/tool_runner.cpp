#include "tool_runner.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace vektest {

namespace {

std::string Slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    // Windows programs end their lines with CR LF.
    std::string text = all.str(), out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    }
    return out;
}

#ifdef _WIN32
// One argument quoted so that the MSVC run-time's command-line parser gives it back unchanged.
std::string QuoteArgument(const std::string& arg) {
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        out += c;
        backslashes = 0;
    }
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

HANDLE OpenInheritable(const std::filesystem::path& path, bool write) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE h = CreateFileA(path.string().c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, write ? CREATE_ALWAYS : OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path.string());
    return h;
}
#endif

} // namespace

RunningTool::RunningTool(const std::filesystem::path& workDir, const std::vector<std::string>& argv,
                         const std::string& input) {
    static std::atomic<int> counter{0};
    const std::string n = std::to_string(counter.fetch_add(1));
    outPath_ = workDir / ("tool_out_" + n);
    errPath_ = workDir / ("tool_err_" + n);
    inPath_ = workDir / ("tool_in_" + n);
    {
        std::ofstream in(inPath_, std::ios::binary);
        in << input;
    }
    start_ = std::chrono::steady_clock::now();
#ifdef _WIN32
    std::string commandLine;
    for (const auto& a : argv) commandLine += (commandLine.empty() ? "" : " ") + QuoteArgument(a);
    HANDLE in = OpenInheritable(inPath_, false);
    HANDLE out = OpenInheritable(outPath_, true);
    HANDLE err = OpenInheritable(errPath_, true);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    std::vector<char> mutableLine(commandLine.begin(), commandLine.end());
    mutableLine.push_back('\0');
    const BOOL ok = CreateProcessA(argv[0].c_str(), mutableLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                   nullptr, &si, &pi);
    CloseHandle(in);
    CloseHandle(out);
    CloseHandle(err);
    if (!ok) throw std::runtime_error("cannot start " + argv[0]);
    CloseHandle(pi.hThread);
    handle_ = reinterpret_cast<std::intptr_t>(pi.hProcess);
#else
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inPath_.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    handle_ = pid;
#endif
}

RunningTool::~RunningTool() { Kill(); }

std::string RunningTool::Out() const { return Slurp(outPath_); }
std::string RunningTool::Err() const { return Slurp(errPath_); }

bool RunningTool::Exited(int* status) {
    if (done_) return true;
#ifdef _WIN32
    const HANDLE h = reinterpret_cast<HANDLE>(handle_);
    if (WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    GetExitCodeProcess(h, &code);
    CloseHandle(h);
    *status = static_cast<int>(code);
#else
    int raw = 0;
    pid_t r;
    do {
        r = waitpid(static_cast<pid_t>(handle_), &raw, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
#endif
    done_ = true;
    return true;
}

void RunningTool::Kill() {
    if (done_) return;
#ifdef _WIN32
    const HANDLE h = reinterpret_cast<HANDLE>(handle_);
    TerminateProcess(h, 137);
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
#else
    ::kill(static_cast<pid_t>(handle_), SIGKILL);
    int raw = 0;
    while (waitpid(static_cast<pid_t>(handle_), &raw, 0) < 0 && errno == EINTR) {
    }
#endif
    done_ = true;
}

bool RunningTool::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (Out().find(text) != std::string::npos) return true;
        if (done_ || std::chrono::steady_clock::now() > deadline) return false;
        int status = 0;
        if (Exited(&status)) return Out().find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool RunningTool::Interrupt() {
#ifdef _WIN32
    return false;
#else
    return !done_ && ::kill(static_cast<pid_t>(handle_), SIGINT) == 0;
#endif
}

ToolResult RunningTool::Finish(std::chrono::milliseconds timeout) {
    ToolResult result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = -1;
    bool exited = false;
    while (!(exited = Exited(&status)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!exited) {
        Kill();
        status = -1;
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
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
