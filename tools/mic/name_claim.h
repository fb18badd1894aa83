// One microphone name, one running gravemaw-mic: the name is claimed with
// an exclusive lock on a file of its own beside the PipeWire socket it runs
// on (the runtime folder), before anything is loaded. The kernel drops the
// lock when the process ends, however it ends, so a crash never leaves a
// stale claim; two starts at the same instant cannot both hold it.
#pragma once

#include <string>

namespace mic {

class NameClaim {
public:
    NameClaim() = default;
    ~NameClaim();  // gives the name up
    NameClaim(const NameClaim&) = delete;
    NameClaim& operator=(const NameClaim&) = delete;

    // Claims `node` (a node.name) on the PipeWire daemon this process talks
    // to. False with a one-line reason when another process holds it or no
    // lock file can be made.
    bool claim(const std::string& node, std::string& error);

private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace mic
