#include "tools/mic/pairing.h"

#include <fcntl.h>
#include <qrencode.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/settings/settings.h"

namespace mic {

namespace {

constexpr size_t kMaxFile = 4096;

bool secretCharacters(const std::string& s) {
    if (s.size() < 16 || s.size() > 256) return false;
    for (const char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || c == '~'))
            return false;
    return true;
}

bool makeFolders(const std::string& dir, std::string& error) {
    // Each missing level, private to the user.
    for (size_t at = 1; at <= dir.size(); ++at) {
        if (at != dir.size() && dir[at] != '/') continue;
        const std::string part = dir.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot make " + settings::quoted(part) + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

}  // namespace

bool makeSecret(std::string& out, std::string& error) {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = std::string("no random numbers from the kernel: ") + std::strerror(errno);
            return false;
        }
        got += static_cast<size_t>(n);
    }
    static const char hex[] = "0123456789abcdef";
    out.clear();
    for (const unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return true;
}

bool readSecretFile(const std::string& path, std::string& out, std::string& error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = "cannot read the secret file " + settings::quoted(path) + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    std::string text;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        char buf[kMaxFile + 1];
        ssize_t n = 0;
        while (text.size() <= kMaxFile && (n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        ok = n >= 0;
    }
    close(fd);
    if (!ok) {
        error = "the secret file " + settings::quoted(path) + " is not a readable file";
        return false;
    }
    if (text.size() > kMaxFile) {
        error = "the secret file " + settings::quoted(path) + " is longer than 4 KiB";
        return false;
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!secretCharacters(text)) {
        error = "the secret file " + settings::quoted(path) +
                " needs one line of 16 to 256 characters from A-Z a-z 0-9 - . _ ~";
        return false;
    }
    // As the kept secret: a secret others may read is no secret.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        error = "the secret file " + settings::quoted(path) + " can be read by others (mode " + mode + "); chmod 600 it";
        return false;
    }
    out = text;
    return true;
}

std::string secretPath(const std::string& node) {
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    std::string dir = state != nullptr && state[0] == '/' ? std::string(state)
                      : home != nullptr && home[0] == '/' ? std::string(home) + "/.local/state"
                                                          : std::string();
    if (dir.empty()) return "";
    return dir + "/gravemaw-mic/" + node + ".web-secret";
}

bool keptSecret(const std::string& path, std::string& out, bool& made, std::string& error) {
    made = false;
    if (path.empty()) {
        error = "no place to keep the page's secret: neither XDG_STATE_HOME nor HOME is set (give --web-secret FILE)";
        return false;
    }
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            error = "the kept secret " + settings::quoted(path) + " is a symbolic link, not a file of its own; remove it "
                    "(install makes a new secret)";
            return false;
        }
        // Read first: a FIFO or a folder there is said as such, and the read never blocks.
        if (!readSecretFile(path, out, error)) return false;
        if ((st.st_mode & 077) != 0) {
            out.clear();
            error = "the kept secret " + settings::quoted(path) + " can be read by others; remove it or chmod 600 it";
            return false;
        }
        return true;
    }
    const std::string dir = path.substr(0, path.rfind('/'));
    if (!makeFolders(dir, error) || !makeSecret(out, error)) return false;
    const std::string tmp = path + ".new";
    unlink(tmp.c_str());
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = "cannot write " + settings::quoted(tmp) + ": " + std::strerror(errno);
        return false;
    }
    const std::string line = out + "\n";
    const bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && fsync(fd) == 0;
    close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        error = "cannot write " + settings::quoted(path) + ": " + std::strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    made = true;
    return true;
}

bool sameSecret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    volatile unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

std::vector<std::string> qrLines(const std::string& text) {
    QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1);
    if (code == nullptr) return {};
    const int w = code->width, quiet = 2;
    auto dark = [&](int x, int y) {
        return x >= 0 && y >= 0 && x < w && y < w && (code->data[y * w + x] & 1) != 0;
    };
    std::vector<std::string> lines;
    for (int y = -quiet; y < w + quiet; y += 2) {
        std::string line;
        for (int x = -quiet; x < w + quiet; ++x) {
            const bool top = !dark(x, y), bottom = !dark(x, y + 1);
            line += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
        }
        lines.push_back(line);
    }
    QRcode_free(code);
    return lines;
}

}  // namespace mic
