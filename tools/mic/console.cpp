#include "tools/mic/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace mic {
namespace {

size_t terminalWidth() {
    winsize w{};
    return ioctl(STDOUT_FILENO, TIOCGWINSZ, &w) == 0 && w.ws_col > 20 ? w.ws_col : 80;
}

}  // namespace

Console::Console() {
    interactive_ = isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1;
    if (!interactive_) return;
    if (tcgetattr(STDIN_FILENO, &saved_) != 0) {
        interactive_ = false;
        return;
    }
    termios raw = saved_;
    // Keys one by one, not echoed; Ctrl-C still interrupts.
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
        interactive_ = false;
        return;
    }
    restored_ = false;
}

Console::~Console() {
    finish();
    if (!restored_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
}

void Console::line(const std::string& text) {
    if (interactive_ && statusShown_) {
        std::printf("\r\x1b[K%s\n", text.c_str());
        statusShown_ = false;
        if (!last_.empty()) status(last_);
    } else {
        std::printf("%s\n", text.c_str());
    }
    std::fflush(stdout);
}

void Console::status(const std::string& text) {
    if (!interactive_) {
        if (text != last_) std::printf("%s\n", text.c_str());
    } else {
        std::string shown = text;
        const size_t room = terminalWidth() - 1;
        if (shown.size() > room) shown.resize(room);
        std::printf("\r\x1b[K%s", shown.c_str());
        statusShown_ = true;
    }
    last_ = text;
    std::fflush(stdout);
}

void Console::finish() {
    if (interactive_ && statusShown_) {
        std::printf("\n");
        std::fflush(stdout);
        statusShown_ = false;
    }
}

std::string Console::readKeys(bool& ended) {
    ended = false;
    char buf[64];
    const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0) ended = true;
    if (n < 0 && errno != EAGAIN && errno != EINTR) ended = true;
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace mic
