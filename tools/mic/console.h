// The terminal the microphone runs in: single keys without Enter (and without
// echo) while it runs, the current settings on one status line rewritten in
// place. Not a terminal: no keys, and each new status is printed as a line.
// Whatever standard output is (a terminal that is stopped, a pipe nobody
// reads), writing to it never blocks: what it does not take waits, bounded,
// and of the status lines only the newest waits.
#pragma once

#include <string>
#include <termios.h>

namespace mic {

class Console {
public:
    // Takes the keys when standard input and output are both a terminal.
    Console();
    ~Console();  // gives the terminal back as it was
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    bool interactive() const { return interactive_; }
    int inputFd() const { return 0; }
    // A full line above the status line.
    void line(const std::string& text);
    // The status line (cut to the terminal's width); printed as a line of its
    // own when this is not a terminal, only when it changed.
    void status(const std::string& text);
    // Leaves the status line in place and moves below it.
    void finish();
    // Reads the keys waiting on standard input; empty when none or at its end.
    std::string readKeys(bool& ended);

private:
    static constexpr size_t kMaxWaiting = 64 * 1024;
    void put(const std::string& bytes);
    void flush();

    int out_ = -1;         // standard output opened anew without blocking, or -1
    std::string waiting_;  // written as the output takes it
    std::string owed_;     // the newest status, once waiting_ is out
    bool interactive_ = false;
    bool restored_ = true;
    termios saved_{};
    std::string last_;
    bool statusShown_ = false;
};

}  // namespace mic
