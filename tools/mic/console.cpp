#include "tools/mic/console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
    std::fflush(stdout);  // what stdio holds goes before anything written here
    // A description of its own, so that O_NONBLOCK does not reach whoever
    // shares standard output (the shell, a supervisor). A socket cannot be
    // opened so: it is written with MSG_DONTWAIT below. A regular file never
    // blocks, and a description of its own would write from its start over
    // what is there (a log opened for appending): it keeps the one it has.
    struct stat st {};
    if (fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode))
        out_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    else
        out_ = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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
    if (out_ >= 0) close(out_);
}

void Console::flush() {
    while (!waiting_.empty() || !owed_.empty()) {
        if (waiting_.empty()) waiting_.swap(owed_);
        ssize_t n;
        if (out_ >= 0) {
            n = write(out_, waiting_.data(), waiting_.size());
        } else {
            n = send(STDOUT_FILENO, waiting_.data(), waiting_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno == ENOTSOCK) {
                // Neither reopened nor a socket: only what it says it takes now.
                pollfd p{STDOUT_FILENO, POLLOUT, 0};
                n = poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0
                        ? write(STDOUT_FILENO, waiting_.data(), waiting_.size() < 512 ? waiting_.size() : 512)
                        : (errno = EAGAIN, -1);
            }
        }
        if (n > 0) {
            waiting_.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // The output is gone: nothing more waits for it.
        waiting_.clear();
        owed_.clear();
        return;
    }
}

void Console::put(const std::string& bytes) {
    if (waiting_.size() + bytes.size() <= kMaxWaiting) waiting_ += bytes;
    flush();
}

void Console::line(const std::string& text) {
    if (interactive_ && statusShown_) {
        put("\r\x1b[K" + text + "\n");
        statusShown_ = false;
        if (!last_.empty()) status(last_);
    } else {
        put(text + "\n");
    }
}

void Console::status(const std::string& text) {
    std::string bytes;
    if (!interactive_) {
        if (text != last_) bytes = text + "\n";
    } else {
        std::string shown = text;
        const size_t room = terminalWidth() - 1;
        if (shown.size() > room) shown.resize(room);
        bytes = "\r\x1b[K" + shown;
        statusShown_ = true;
    }
    last_ = text;
    if (bytes.empty()) return;
    // Behind: this status replaces the one that waits, it never queues up.
    if (!waiting_.empty()) {
        owed_ = bytes;
        flush();
    } else {
        put(bytes);
    }
}

void Console::finish() {
    if (interactive_ && statusShown_) {
        put("\n");
        statusShown_ = false;
    }
    flush();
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
