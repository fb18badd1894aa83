#include "tools/mic/name_claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/settings/settings.h"

namespace mic {
namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

// The socket's folder and name as PipeWire's client finds them: an absolute
// PIPEWIRE_REMOTE, else PIPEWIRE_RUNTIME_DIR or XDG_RUNTIME_DIR and the
// remote's name (pipewire-0 by default).
void socketPlace(std::string& folder, std::string& name) {
    name = env("PIPEWIRE_REMOTE");
    if (name.empty()) name = "pipewire-0";
    if (name[0] == '/') {
        const size_t slash = name.rfind('/');
        folder = slash == 0 ? "/" : name.substr(0, slash);
        name = name.substr(slash + 1);
        return;
    }
    folder = env("PIPEWIRE_RUNTIME_DIR");
    if (folder.empty()) folder = env("XDG_RUNTIME_DIR");
}

// A file name from any text: letters, digits, '-', '.', '_' kept, others as '_'.
std::string fileSafe(const std::string& s) {
    std::string out;
    for (const char c : s) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || (c == '.' && !out.empty());
        out += keep ? c : '_';
    }
    return out.substr(0, 100);
}

}  // namespace

NameClaim::~NameClaim() {
    if (fd_ < 0) return;
    // Unlinked while still locked: a process that opened the old file and
    // locks it after this one is gone sees that the name now leads elsewhere.
    unlink(path_.c_str());
    close(fd_);
}

bool NameClaim::claim(const std::string& node, std::string& error) {
    std::string folder, socket;
    socketPlace(folder, socket);
    if (folder.empty()) {
        error = "neither XDG_RUNTIME_DIR nor PIPEWIRE_RUNTIME_DIR is set: no runtime folder to claim the "
                "microphone's name in";
        return false;
    }
    path_ = folder + "/gravemaw-mic." + fileSafe(socket) + "." + fileSafe(node) + ".lock";
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            error = "cannot claim the name: " + settings::quoted(path_) + ": " + std::strerror(errno);
            return false;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int e = errno;
            close(fd);
            if (e == EWOULDBLOCK) {
                error = "another gravemaw-mic runs a microphone with this name (node " + node +
                        "); give another --name, or change that one with gravemaw-mic set";
            } else {
                error = "cannot claim the name: " + settings::quoted(path_) + ": " + std::strerror(e);
            }
            return false;
        }
        // Still the file under that name (its last holder unlinks it on the way out)?
        struct stat held {}, named {};
        if (fstat(fd, &held) == 0 && stat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            fd_ = fd;
            return true;
        }
        close(fd);
    }
    error = "cannot claim the name: " + settings::quoted(path_) + " keeps changing";
    return false;
}

}  // namespace mic
