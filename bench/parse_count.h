// A whole number in a range, as the benchmarks' options take one.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace gravemaw::bench {

// False, with `out` untouched, for anything but a decimal number from lo to hi.
inline bool parseCount(const char* text, int32_t lo, int32_t hi, int32_t& out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
    out = static_cast<int32_t>(v);
    return true;
}

}  // namespace gravemaw::bench
