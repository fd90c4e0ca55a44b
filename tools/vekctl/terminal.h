// The terminal that top draws on: whether there is one, its size, its mode
// while the view lasts, and the keys typed at it.  terminal_posix.cpp and
// terminal_win32.cpp hold what differs between systems.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace vekctl {

// Whether standard output is a terminal (on Windows a console or another
// character device).
bool StdoutIsTerminal();

// Columns and rows of the terminal on standard output, 80 x 24 when they
// cannot be told.
std::pair<int, int> TerminalSize();

// The terminal in the view's mode while it lives: keys read one by one
// without echo (Ctrl-C still interrupts) and, when `draw` is asked for,
// escape sequences processed.  Everything is put back at the end.
class TerminalSession {
public:
    explicit TerminalSession(bool draw);
    ~TerminalSession();
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;

    // Whether escape sequences draw on it.  False when they were not asked
    // for, or when the terminal does not process them (a Windows console
    // that refuses virtual terminal processing, or takes the mode and prints
    // the sequences as text): Refusal() then says why.
    bool Draws() const { return draws_; }
    const std::string& Refusal() const { return refusal_; }

    // A key typed at standard input: the character, 0 when none came within
    // about a tenth of a second, -1 when there is none to come (the input has
    // ended).  From a pipe or a file every byte counts as a key.
    int NextKey();

private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
    bool draws_ = false;
    std::string refusal_;
};

} // namespace vekctl
