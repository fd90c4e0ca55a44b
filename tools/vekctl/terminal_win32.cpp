#include "terminal.h"

#include <io.h>

#include <cstdio>
#include <iostream>

#include "common/windows_headers.h"
#include "system_text.h"

namespace vekctl {

bool StdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

std::pair<int, int> TerminalSize() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        return {info.srWindow.Right - info.srWindow.Left + 1,
                info.srWindow.Bottom - info.srWindow.Top + 1};
    }
    return {80, 24};
}

struct TerminalSession::Saved {
    HANDLE out = nullptr;
    HANDLE in = nullptr;
    DWORD outMode = 0;
    DWORD inMode = 0;
    bool outConsole = false;
    bool inConsole = false;
};

namespace {

// The cursor's column on the console, -1 when it cannot be told.
int CursorColumn(HANDLE out) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(out, &info)) return -1;
    return info.dwCursorPosition.X;
}

// Whether the console moves its cursor by a sequence rather than printing
// it: "ESC [ 9 C" goes nine columns right where it is processed, three or
// four where its characters are printed (Wine's console takes the mode and
// prints them).  The line is left empty.
bool ProcessesSequences(HANDLE out) {
    std::cout << "\r" << std::flush;
    const int before = CursorColumn(out);
    std::cout << "\x1b[9C" << std::flush;
    const int after = CursorColumn(out);
    const bool processed = before >= 0 && after - before == 9;
    std::cout << (processed ? "\r" : "\r     \r") << std::flush;
    return processed;
}

} // namespace

TerminalSession::TerminalSession(bool draw) : saved_(std::make_unique<Saved>()) {
    Saved& s = *saved_;
    s.out = GetStdHandle(STD_OUTPUT_HANDLE);
    s.in = GetStdHandle(STD_INPUT_HANDLE);
    s.outConsole = GetConsoleMode(s.out, &s.outMode) != 0;
    s.inConsole = GetConsoleMode(s.in, &s.inMode) != 0;
    // Keys one by one without echo; Ctrl-C is still processed (a signal).
    if (s.inConsole) SetConsoleMode(s.in, s.inMode & ~(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT));
    if (draw) {
        if (!s.outConsole) {
            // Another character device (Wine hands a program the terminal it
            // runs in this way when it has no console): it takes the sequences.
            draws_ = true;
        } else if (!SetConsoleMode(s.out, s.outMode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
            // Windows before 10, and the legacy console.
            refusal_ = "the console refuses escape sequences (SetConsoleMode: " +
                       SystemErrorText(0, GetLastError()) + ")";
        } else if (!ProcessesSequences(s.out)) {
            refusal_ = "the console prints escape sequences as text";
            SetConsoleMode(s.out, s.outMode);
        } else {
            draws_ = true;
        }
    }
    if (draws_) std::cout << "\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J" << std::flush;
}

TerminalSession::~TerminalSession() {
    const Saved& s = *saved_;
    if (draws_) std::cout << "\x1b[0m\x1b[?25h\x1b[?1049l" << std::flush;
    if (s.outConsole) SetConsoleMode(s.out, s.outMode);
    if (s.inConsole) SetConsoleMode(s.in, s.inMode);
}

int TerminalSession::NextKey() {
    const Saved& s = *saved_;
    if (s.inConsole) {
        // The console's input events: a key pressed gives its character.
        if (WaitForSingleObject(s.in, 100) != WAIT_OBJECT_0) return 0;
        INPUT_RECORD event;
        DWORD count = 0;
        if (!ReadConsoleInputW(s.in, &event, 1, &count) || count != 1) return -1;
        if (event.EventType != KEY_EVENT || !event.Event.KeyEvent.bKeyDown) return 0;
        return event.Event.KeyEvent.uChar.UnicodeChar;
    }
    // A pipe: a byte when one is there; a file or another device: read on.
    if (GetFileType(s.in) == FILE_TYPE_PIPE) {
        DWORD available = 0;
        if (!PeekNamedPipe(s.in, nullptr, 0, nullptr, &available, nullptr)) return -1;
        if (available == 0) {
            Sleep(100);
            return 0;
        }
    }
    unsigned char c = 0;
    DWORD got = 0;
    if (!ReadFile(s.in, &c, 1, &got, nullptr) || got != 1) return -1;
    return c;
}

} // namespace vekctl
