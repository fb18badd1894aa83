// --now-file FILE: the current voice's name in a file of its own, for a
// stream program's text source that reads a file. Each change is written
// to a temporary file beside it and renamed over it, so that a reader sees
// the old name or the new one, never a part.
#pragma once

#include <string>

namespace mic {

class NowFile {
public:
    // Checks FILE before anything starts: its folder exists, and FILE is no
    // folder; false with the one-line message. An empty path: no file.
    bool open(const std::string& path, std::string& error);
    // Writes `name` (and a newline) when it differs from what was written;
    // false with the reason when the file could not be written.
    bool show(const std::string& name, std::string& error);
    bool any() const { return !path_.empty(); }

private:
    std::string path_, shown_;
    bool written_ = false;
};

}  // namespace mic
