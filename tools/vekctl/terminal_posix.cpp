#include "terminal.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <iostream>

namespace vekctl {

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) != 0; }

std::pair<int, int> TerminalSize() {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0)
        return {size.ws_col, size.ws_row};
    return {80, 24};
}

struct TerminalSession::Saved {
    termios mode{};
    bool restore = false;
};

TerminalSession::TerminalSession(bool draw) : saved_(std::make_unique<Saved>()), draws_(draw) {
    if (tcgetattr(STDIN_FILENO, &saved_->mode) == 0) {
        termios raw = saved_->mode;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO); // Ctrl-C still signals
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        saved_->restore = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    // Every terminal of a POSIX system takes the sequences.
    if (draws_) std::cout << "\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J" << std::flush;
}

TerminalSession::~TerminalSession() {
    if (draws_) std::cout << "\x1b[0m\x1b[?25h\x1b[?1049l" << std::flush;
    if (saved_->restore) tcsetattr(STDIN_FILENO, TCSANOW, &saved_->mode);
}

int TerminalSession::NextKey() {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&p, 1, 100);
    if (ready <= 0) return 0;
    unsigned char c = 0;
    const ssize_t got = read(STDIN_FILENO, &c, 1);
    if (got == 1) return c;
    return got == 0 ? -1 : 0;
}

} // namespace vekctl
