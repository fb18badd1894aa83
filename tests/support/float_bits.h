// Bit patterns of floats, for comparisons that must hold bit for bit.
#pragma once

#include <cstdint>
#include <cstring>

inline uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}
