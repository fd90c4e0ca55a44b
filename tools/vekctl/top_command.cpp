// top: a full-screen live view of the record, drawn with plain ANSI escapes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "errors.h"
#include "interrupt.h"
#include "platform/platform.h"
#include "record_fields.h"
#include "text.h"
#include "vek_ctrl_watch.h"

#if defined(_WIN32)
#include <conio.h>
#include <io.h>

#include "common/windows_headers.h"
#else
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace vekctl {

namespace {

struct TopOptions {
    std::string path;
    std::optional<std::string> interval;
};

// The screen is drawn again at least this often (the rate, the owner, the clock).
constexpr Milliseconds kRefresh{1000};
// and at most this often, however fast the record changes.
constexpr Milliseconds kQuickest{100};
// The sequence rate is measured over this span.
constexpr std::chrono::seconds kRateSpan{10};

bool StdoutIsTerminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stdout)) != 0;
#else
    return isatty(STDOUT_FILENO) != 0;
#endif
}

// The terminal in the view's mode while it lives: the alternate screen, no
// cursor, keys read one by one without echo.  Everything is put back at the end.
class Terminal {
public:
    Terminal() {
#if defined(_WIN32)
        out_ = GetStdHandle(STD_OUTPUT_HANDLE);
        in_ = GetStdHandle(STD_INPUT_HANDLE);
        if (GetConsoleMode(out_, &outMode_))
            SetConsoleMode(out_, outMode_ | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
        if (GetConsoleMode(in_, &inMode_))
            SetConsoleMode(in_, inMode_ & ~(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT));
#else
        if (tcgetattr(STDIN_FILENO, &saved_) == 0) {
            termios raw = saved_;
            raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO); // Ctrl-C still signals
            raw.c_cc[VMIN] = 1;
            raw.c_cc[VTIME] = 0;
            restore_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
        }
#endif
        std::cout << "\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J" << std::flush;
    }
    ~Terminal() {
        std::cout << "\x1b[0m\x1b[?25h\x1b[?1049l" << std::flush;
#if defined(_WIN32)
        SetConsoleMode(out_, outMode_);
        SetConsoleMode(in_, inMode_);
#else
        if (restore_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
#endif
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Columns and rows, 80 x 24 when they cannot be told.
    static std::pair<int, int> Size() {
#if defined(_WIN32)
        CONSOLE_SCREEN_BUFFER_INFO info;
        if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
            return {info.srWindow.Right - info.srWindow.Left + 1,
                    info.srWindow.Bottom - info.srWindow.Top + 1};
        }
#else
        winsize size{};
        if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0)
            return {size.ws_col, size.ws_row};
#endif
        return {80, 24};
    }

private:
#if defined(_WIN32)
    HANDLE out_ = nullptr;
    HANDLE in_ = nullptr;
    DWORD outMode_ = 0;
    DWORD inMode_ = 0;
#else
    termios saved_{};
    bool restore_ = false;
#endif
};

// A thread that reads keys: q ends the view as Ctrl-C does (the same signal,
// so the same handler cancels the watch's sleep).
class QuitKey {
public:
    QuitKey()
        : thread_([this] {
              while (!stop_.load()) {
                  const int key = NextKey();
                  if (key < 0) return; // no keyboard: Ctrl-C still ends the view
                  if (key == 'q' || key == 'Q') {
                      std::raise(SIGINT);
                      return;
                  }
              }
          }) {}
    ~QuitKey() {
        stop_.store(true);
        thread_.join();
    }
    QuitKey(const QuitKey&) = delete;
    QuitKey& operator=(const QuitKey&) = delete;

private:
    // A key, 0 when none came within a tenth of a second, -1 at the input's end.
    static int NextKey() {
#if defined(_WIN32)
        if (_kbhit()) return _getch();
        Sleep(100);
        return 0;
#else
        pollfd p{STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&p, 1, 100);
        if (ready <= 0) return 0;
        unsigned char c = 0;
        const ssize_t got = read(STDIN_FILENO, &c, 1);
        if (got == 1) return c;
        return got == 0 ? -1 : 0;
#endif
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// What the view shows besides the record.
struct ViewState {
    std::string shown; // the path, escaped
    CtrlRecord record{};
    std::set<const Field*> changed; // by the last change
    std::string lastChange;         // "sequence 4 -> 5 at ..."
    std::string trouble;            // the last failure to read, while it lasts
    std::deque<std::pair<Clock::time_point, std::int32_t>> samples;
};

// One line cut to the screen's width, with ">" where it was cut.
std::string Fit(const std::string& line, int columns) {
    if (columns < 2 || static_cast<int>(line.size()) <= columns) return line;
    return line.substr(0, static_cast<std::size_t>(columns - 1)) + ">";
}

double SequenceRate(const ViewState& s) {
    if (s.samples.size() < 2) return 0;
    const auto& [firstAt, first] = s.samples.front();
    const auto& [lastAt, last] = s.samples.back();
    const double seconds = std::chrono::duration<double>(lastAt - firstAt).count();
    if (seconds <= 0) return 0;
    // Modulo 2^32, as the sequence counts; a step back counts as none.
    const std::uint32_t step = static_cast<std::uint32_t>(last) - static_cast<std::uint32_t>(first);
    return step < (1u << 31) ? step / seconds : 0;
}

void Draw(const ViewState& s) {
    const auto [columns, rows] = Terminal::Size();
    std::vector<std::string> lines;
    std::vector<bool> marked;
    auto add = [&](const std::string& text, bool mark = false) {
        lines.push_back(Fit(text, columns));
        marked.push_back(mark);
    };
    add("vekctl top  " + s.shown + "    (q or Ctrl-C quits)");
    char rate[64];
    std::snprintf(rate, sizeof rate, "%.1f/s", SequenceRate(s));
    const std::string owner = OwnerState(s.record.ownerPid);
    add("sequence " + std::to_string(s.record.sequence) + "   rate " + rate + " over " +
        std::to_string(kRateSpan.count()) + " s   owner " + std::to_string(s.record.ownerPid) +
        " " + owner + "   " + UtcTimestamp());
    add("");
    for (const Field& f : kFields) {
        std::string value = FormatField(s.record, f);
        if (f.kind == FieldKind::U32) value += " (" + OwnerState(ReadU32(s.record, f)) + ")";
        std::string name = f.name;
        name.resize(11, ' ');
        add(name + value, s.changed.count(&f) != 0);
    }
    add("");
    add(s.lastChange.empty() ? "no change seen yet" : "last change: " + s.lastChange);
    if (!s.trouble.empty()) add(s.trouble);

    std::string screen = "\x1b[H";
    for (std::size_t i = 0; i < lines.size() && static_cast<int>(i) < rows; ++i) {
        if (i > 0) screen += "\r\n";
        // Changed fields in reverse video; the line is cleared to its end.
        screen += marked[i] ? "\x1b[7m" + lines[i] + "\x1b[0m" : lines[i];
        screen += "\x1b[K";
    }
    screen += "\x1b[J";
    std::cout << screen << std::flush;
}

void Sample(ViewState& s) {
    const auto now = Clock::now();
    s.samples.emplace_back(now, s.record.sequence);
    while (s.samples.size() > 2 && now - s.samples[1].first >= kRateSpan) s.samples.pop_front();
}

int Top(const TopOptions& o) {
    const Target target = MakeTarget(o.path);
    const Milliseconds interval = IntervalOption(o.interval);
    if (!StdoutIsTerminal()) {
        throw InputError(
            "top draws on a terminal, and standard output is none "
            "(watch prints the changes line by line)");
    }
    ViewState s;
    s.shown = target.shown;
    s.record = ReadWholeRecord(target, false);
    VekCtrlWatch* watch = VekCtrlWatchOpen(o.path.c_str());
    if (watch == nullptr) {
        throw Failure("cannot watch " + target.shown + ": system error " +
                      std::to_string(vek::platform::ThreadError()));
    }
    CancelOnInterrupt(watch);
    std::string ended; // why the view ended, when not by the user
    {
        Terminal terminal;
        QuitKey quit;
        Sample(s);
        Draw(s);
        auto drawn = Clock::now();
        while (!InterruptRequested()) {
            const Milliseconds limit = std::min(interval, kRefresh);
            const int woken =
                VekCtrlWatchWait(watch, s.record.sequence, static_cast<int>(limit.count()));
            if (woken < 0) {
                if (InterruptRequested()) break;
                // Removed or replaced: a new watch on whatever is at the path now.
                CancelOnInterrupt(nullptr);
                VekCtrlWatchClose(watch);
                watch = Exists(o.path) ? VekCtrlWatchOpen(o.path.c_str()) : nullptr;
                if (watch == nullptr) {
                    ended = "the control file at " + target.shown + " is gone";
                    break;
                }
                CancelOnInterrupt(watch);
            }
            if (woken != 0) {
                CtrlRecord now;
                const Observed read = ObserveRecord(target, now);
                if (read.Whole()) {
                    const std::vector<Change> changes = Diff(s.record, now);
                    if (!changes.empty()) {
                        s.changed.clear();
                        for (const Change& c : changes) s.changed.insert(c.field);
                        s.lastChange = "sequence " + std::to_string(s.record.sequence) + " -> " +
                                       std::to_string(now.sequence) + " at " + UtcTimestamp() +
                                       " (" + std::to_string(changes.size()) + " field" +
                                       (changes.size() == 1 ? "" : "s") + ")";
                    }
                    s.record = now;
                    s.trouble.clear();
                } else if (InterruptRequested()) {
                    break;
                } else {
                    s.trouble = "cannot read " + target.shown + ": " + read.Cause();
                }
            }
            Sample(s);
            // However fast the writes come, the screen is drawn a few times a second.
            const auto since = Clock::now() - drawn;
            if (since < kQuickest) std::this_thread::sleep_for(kQuickest - since);
            if (InterruptRequested()) break;
            Draw(s);
            drawn = Clock::now();
        }
    }
    CancelOnInterrupt(nullptr);
    VekCtrlWatchClose(watch);
    if (!ended.empty()) throw Failure(ended);
    return kExitOk;
}

const char kTopNotes[] =
    R"(Shows every field as show does, the fields that the last change changed in reverse
video, the sequence number and how fast it rises, and whether the owner runs.  The
view sleeps until another process writes the record, as watch does, and is drawn
again at least every second.  It needs a terminal (watch prints changes line by
line).  q or Ctrl-C quits (exit 0).)";

} // namespace

Runner WireTop(CLI::App& command) {
    auto o = std::make_shared<TopOptions>();
    AddPath(command, o->path);
    AddInterval(command, o->interval);
    command.footer(kTopNotes);
    return [o] { return Top(*o); };
}

} // namespace vekctl
