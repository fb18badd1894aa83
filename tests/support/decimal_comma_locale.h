// Hosts commonly switch the whole process to the user's locale. This puts the
// process into a decimal-comma locale for a test, or says why it cannot.
#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Empty when the locale is in force (printf shows "0,5"), else the reason.
inline std::string enterDecimalCommaLocale() {
    const char* got = nullptr;
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE"})
        if ((got = std::setlocale(LC_ALL, name)) != nullptr) break;
    if (got == nullptr || std::strcmp(std::localeconv()->decimal_point, ",") != 0) {
        std::setlocale(LC_ALL, "C");
        const char* path = std::getenv("LOCPATH");
        return std::string("no decimal-comma locale can be loaded (LOCPATH=") + (path ? path : "unset") + ")";
    }
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 0.5);
    if (std::strcmp(probe, "0,5") != 0) return "the locale is not in force";
    return std::string();
}

inline void leaveDecimalCommaLocale() { std::setlocale(LC_ALL, "C"); }
