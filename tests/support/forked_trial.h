// For the programs that find where a host's stream started by rendering
// candidates one after another: raw float files, and a trial run in a forked
// child, which starts from this process's instance exactly as it is and
// leaves it untouched.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <type_traits>
#include <vector>

namespace testsupport {

inline std::vector<uint8_t> readBytes(const char* path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A file of native 32-bit floats (a trailing partial float is left out).
inline std::vector<float> readFloats(const char* path) {
    const std::vector<uint8_t> b = readBytes(path);
    std::vector<float> v(b.size() / sizeof(float));
    if (!v.empty()) std::memcpy(v.data(), b.data(), v.size() * sizeof(float));
    return v;
}

// Runs `trial` in a forked child and hands its result back through a pipe.
// False when the child could not be started or did not report.
template <typename Result, typename Trial>
bool inForkedChild(Trial&& trial, Result& result) {
    static_assert(std::is_trivially_copyable_v<Result>, "the result crosses a pipe as bytes");
    int fds[2];
    if (pipe(fds) != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        close(fds[0]);
        const Result r = trial();
        const bool written = write(fds[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
        _exit(written ? 0 : 1);
    }
    close(fds[1]);
    Result r;
    const bool got = read(fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
    close(fds[0]);
    int status = 0;
    const bool exited = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!got || !exited) return false;
    result = r;
    return true;
}

}  // namespace testsupport
