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
#include "terminal.h"
#include "text.h"
#include "vek_ctrl_watch.h"

namespace vekctl {

namespace {

struct TopOptions {
    std::string path;
    std::optional<std::string> interval;
    bool lines = false;
};

// The screen is drawn again at least this often (the rate, the owner, the clock).
constexpr Milliseconds kRefresh{1000};
// and at most this often, however fast the record changes.
constexpr Milliseconds kQuickest{100};
// The sequence rate is measured over this span.
constexpr std::chrono::seconds kRateSpan{10};

// A thread that reads keys: q ends the view as Ctrl-C does (the same signal,
// so the same handler cancels the watch's sleep).
class QuitKey {
public:
    explicit QuitKey(TerminalSession& terminal)
        : thread_([this, &terminal] {
              while (!stop_.load()) {
                  const int key = terminal.NextKey();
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

// A field's line: its name, its value as show gives it.
std::string FieldLine(const ViewState& s, const Field& f) {
    std::string value = FormatField(s.record, f);
    if (f.kind == FieldKind::U32) value += " (" + OwnerState(ReadU32(s.record, f)) + ")";
    std::string name = f.name;
    name.resize(11, ' ');
    return name + value;
}

// The view's lines, each with whether it shows a field of the last change.
std::vector<std::pair<std::string, bool>> ViewLines(const ViewState& s) {
    std::vector<std::pair<std::string, bool>> lines;
    auto add = [&](const std::string& text, bool mark = false) { lines.emplace_back(text, mark); };
    add("vekctl top  " + s.shown + "    (q or Ctrl-C quits)");
    char rate[64];
    std::snprintf(rate, sizeof rate, "%.1f/s", SequenceRate(s));
    const std::string owner = OwnerState(s.record.ownerPid);
    add("sequence " + std::to_string(s.record.sequence) + "   rate " + rate + " over " +
        std::to_string(kRateSpan.count()) + " s   owner " + std::to_string(s.record.ownerPid) +
        " " + owner + "   " + UtcTimestamp());
    add("");
    for (const Field& f : kFields) add(FieldLine(s, f), s.changed.count(&f) != 0);
    add("");
    add(s.lastChange.empty() ? "no change seen yet" : "last change: " + s.lastChange);
    if (!s.trouble.empty()) add(s.trouble);
    return lines;
}

void Draw(const ViewState& s) {
    const auto [columns, rows] = TerminalSize();
    const auto lines = ViewLines(s);
    std::string screen = "\x1b[H";
    for (std::size_t i = 0; i < lines.size() && static_cast<int>(i) < rows; ++i) {
        if (i > 0) screen += "\r\n";
        // Changed fields in reverse video; the line is cleared to its end.
        const std::string line = Fit(lines[i].first, columns);
        screen += lines[i].second ? "\x1b[7m" + line + "\x1b[0m" : line;
        screen += "\x1b[K";
    }
    screen += "\x1b[J";
    std::cout << screen << std::flush;
}

// The view as lines, where no screen is drawn: all of it once, then each
// change with the fields it changed, and each new failure to read.
class LinePrinter {
public:
    void Print(const ViewState& s) {
        if (!started_) {
            for (const auto& line : ViewLines(s)) std::cout << line.first << "\n";
            started_ = true;
        } else if (s.lastChange != change_) {
            std::cout << "last change: " << s.lastChange << "\n";
            for (const Field& f : kFields) {
                if (s.changed.count(&f) != 0) std::cout << "  " << FieldLine(s, f) << "\n";
            }
        }
        if (!s.trouble.empty() && s.trouble != trouble_) std::cout << s.trouble << "\n";
        change_ = s.lastChange;
        trouble_ = s.trouble;
        std::cout << std::flush;
    }

private:
    bool started_ = false;
    std::string change_;
    std::string trouble_;
};

void Sample(ViewState& s) {
    const auto now = Clock::now();
    s.samples.emplace_back(now, s.record.sequence);
    while (s.samples.size() > 2 && now - s.samples[1].first >= kRateSpan) s.samples.pop_front();
}

int Top(const TopOptions& o) {
    const Target target = MakeTarget(o.path);
    const Milliseconds interval = IntervalOption(o.interval);
    if (!o.lines && !StdoutIsTerminal()) {
        throw InputError(
            "top draws on a terminal, and standard output is none "
            "(top --lines prints the view as lines, watch the changes alone)");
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
        TerminalSession terminal(!o.lines);
        if (!o.lines && !terminal.Draws()) {
            std::cerr << "vekctl: top: " << terminal.Refusal()
                      << "; the view is printed as lines instead" << std::endl;
        }
        LinePrinter printer;
        const auto show = [&] {
            if (terminal.Draws()) {
                Draw(s);
            } else {
                printer.Print(s);
            }
        };
        QuitKey quit(terminal);
        Sample(s);
        show();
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
            show();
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
again at least every second.  It needs a terminal; with --lines, or on a console
that takes no escape sequences (it says so), it prints the view as lines: all of it
once, then each change with the fields it changed.  q or Ctrl-C quits (exit 0).)";

} // namespace

Runner WireTop(CLI::App& command) {
    auto o = std::make_shared<TopOptions>();
    AddPath(command, o->path);
    AddInterval(command, o->interval);
    command.add_flag("--lines", o->lines,
                     "print the view as lines, without escape sequences (any output will do)");
    command.footer(kTopNotes);
    return [o] { return Top(*o); };
}

} // namespace vekctl
