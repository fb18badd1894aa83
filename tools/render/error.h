// The renderer's one failure type: a one-line message for the user.
#pragma once

#include <stdexcept>
#include <string>

namespace render {

struct Error : std::runtime_error {
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// A request refused before anything is written, as a bad command line is (exit 2).
struct UsageError : Error {
    explicit UsageError(const std::string& message) : Error(message) {}
};

// Thrown out of a render that was asked to stop (a signal or another job's failure).
struct Cancelled : Error {
    Cancelled() : Error("interrupted") {}
};

}  // namespace render
