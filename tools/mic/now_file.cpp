#include "tools/mic/now_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tools/settings/settings.h"

namespace fs = std::filesystem;

namespace mic {

bool NowFile::open(const std::string& path, std::string& error) {
    path_.clear();
    if (path.empty()) return true;
    const fs::path p(path);
    const fs::path folder = p.has_parent_path() ? p.parent_path() : fs::path(".");
    struct stat st {};
    if (p.filename().empty() || p.filename() == "." || p.filename() == "..") {
        error = "--now-file needs a file's name, not " + settings::quoted(path);
        return false;
    }
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "--now-file " + settings::quoted(path) + ": the folder " + settings::quoted(folder.string()) +
                " does not exist";
        return false;
    }
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        error = "--now-file " + settings::quoted(path) + " is not a regular file";
        return false;
    }
    path_ = path;
    return true;
}

bool NowFile::show(const std::string& name, std::string& error) {
    if (path_.empty() || (written_ && name == shown_)) return true;
    const fs::path p(path_);
    const std::string part =
        (p.parent_path() / ("." + p.filename().string() + ".part-" + std::to_string(getpid()))).string();
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        error = "cannot write " + settings::quoted(part) + ": " + std::strerror(errno);
        return false;
    }
    const std::string text = name + "\n";
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int e = errno;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(part.c_str(), path_.c_str()) != 0) {
        const int why = ok ? errno : e;
        ::unlink(part.c_str());
        error = "cannot write " + settings::quoted(path_) + ": " + std::strerror(why);
        return false;
    }
    shown_ = name;
    written_ = true;
    return true;
}

}  // namespace mic
