#include "tools/mic/install.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>

#include "tools/mic/bundle.h"
#include "tools/mic/control_page.h"
#include "tools/mic/midi_map.h"
#include "tools/mic/controls.h"
#include "tools/mic/default_input.h"
#include "tools/mic/match_stage.h"
#include "tools/mic/pairing.h"

namespace fs = std::filesystem;

namespace mic {
namespace {

constexpr const char* kFilterChain = "libpipewire-module-filter-chain";
constexpr size_t kRecordLimit = 64 * 1024;  // a record is a few hundred bytes
constexpr size_t kMaxNodeName = 200;        // leaves room for the temporary names in a 255-byte file name
constexpr int kAppearMs = 5000;
constexpr int kReportMs = 3000;
// The file install puts into the bundle it copies: the copy is its own.
constexpr const char* kCopyMark = ".gravemaw-mic-copy";

std::runtime_error failure(const std::string& message) { return std::runtime_error(message); }

// An XDG base folder: the variable when it holds an absolute path, else the
// fallback under HOME.
std::string baseFolder(const char* variable, const char* underHome) {
    const char* v = std::getenv(variable);
    if (v != nullptr && v[0] == '/') return v;
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/')
        throw failure(std::string("neither ") + variable + " nor HOME is set to a folder");
    return std::string(home) + "/" + underHome;
}

bool hasControl(const std::string& s) {
    for (const char ch : s)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) return true;
    return false;
}

std::string hereOrQuoted(const std::string& path) { return hasControl(path) ? settings::quoted(path) : path; }

// The folders of `path` that are missing, made outermost first and added to `created`.
void makeFolders(const std::string& path, std::vector<std::string>& created) {
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = fs::path(path); !p.empty() && p != p.root_path(); p = p.parent_path()) {
        if (fs::exists(p, ec)) break;
        missing.push_back(p);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (mkdir(it->c_str(), 0755) == 0) {
            // Made here: a folder another command made at the same instant is its own.
            if (std::find(created.begin(), created.end(), it->string()) == created.end()) created.push_back(it->string());
        } else if (errno != EEXIST) {
            throw failure("cannot make the folder " + hereOrQuoted(it->string()) + ": " + std::strerror(errno));
        }
    }
}

}  // namespace

FileRead readRegularFile(const std::string& path, size_t limit, std::string& text, std::string& error) {
    text.clear();
    // Never blocks: a FIFO or a device at the path is refused by its type
    // before a byte is read, and a symbolic link is not followed.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return FileRead::missing;
        error = errno == ELOOP ? std::string("it is a symbolic link") : std::string(std::strerror(errno));
        return FileRead::refused;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        error = S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a regular file";
        return FileRead::refused;
    }
    char buf[4096];
    ssize_t n = 0;
    while (text.size() <= limit) {
        n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    const int saved = errno;
    close(fd);
    if (n < 0) {
        error = std::strerror(saved);
        return FileRead::refused;
    }
    if (text.size() > limit) {
        error = "it is larger than " + std::to_string(limit / 1024) + " KiB";
        return FileRead::refused;
    }
    return FileRead::ok;
}

namespace {

bool parseNumber(const std::string& s, float& v) {
    const char* end = s.data() + s.size();
    const std::from_chars_result r = std::from_chars(s.data(), end, v);
    return r.ec == std::errc() && r.ptr == end && std::isfinite(v);
}

// ---------------------------------------------------------------- the daemon's plug-in folders

// The daemon's process, through the credentials of its socket.
pid_t daemonPid() {
    const char* runtime = std::getenv("PIPEWIRE_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') runtime = std::getenv("XDG_RUNTIME_DIR");
    const char* remote = std::getenv("PIPEWIRE_REMOTE");
    std::string path = remote != nullptr && *remote != '\0' ? remote : "pipewire-0";
    if (path[0] != '/') {
        if (runtime == nullptr || *runtime == '\0') return 0;
        path = std::string(runtime) + "/" + path;
    }
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) return 0;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    ucred cred{};
    socklen_t len = sizeof cred;
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
    close(fd);
    return ok ? cred.pid : 0;
}

struct DaemonPath {
    bool known = false;       // the daemon's environment could be read
    bool lv2PathSet = false;  // it has LV2_PATH: lilv looks there only
    std::vector<std::string> folders;
};

DaemonPath daemonLv2Path() {
    DaemonPath d;
    d.folders = lilvDefaultPath();
    const pid_t pid = daemonPid();
    if (pid <= 0) return d;
    std::string env, ignored;
    if (readRegularFile("/proc/" + std::to_string(pid) + "/environ", 1 << 20, env, ignored) != FileRead::ok || env.empty())
        return d;
    d.known = true;
    for (size_t start = 0; start < env.size();) {
        const size_t end = env.find('\0', start);
        const std::string entry = env.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (entry.rfind("LV2_PATH=", 0) == 0 && entry.size() > 9) {
            d.lv2PathSet = true;
            d.folders.clear();
            const std::string list = entry.substr(9);
            for (size_t s = 0; s <= list.size();) {
                const size_t e = list.find(':', s);
                const std::string part = list.substr(s, e == std::string::npos ? std::string::npos : e - s);
                if (!part.empty()) d.folders.push_back(part);
                if (e == std::string::npos) break;
                s = e + 1;
            }
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return d;
}

bool folderHoldsBundle(const std::string& folder) {
    std::error_code ec;
    return fs::is_regular_file(fs::path(folder) / kBundleName / "manifest.ttl", ec);
}

std::string userLv2Folder() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') throw failure("HOME is not set to a folder: no ~/.lv2 to copy the bundle to");
    return std::string(home) + "/.lv2";
}

// The bundle copied whole under a temporary name beside its place, then renamed.
void copyBundle(const std::string& from, const std::string& toFolder) {
    const fs::path target = fs::path(toFolder) / kBundleName;
    const fs::path part = fs::path(toFolder) / ("." + std::string(kBundleName) + ".part-" + std::to_string(getpid()));
    std::error_code ec;
    fs::remove_all(part, ec);
    fs::copy(fs::path(from) / kBundleName, part, fs::copy_options::recursive, ec);
    std::string error;
    if (!ec && !writeFileAtomic((part / kCopyMark).string(),
                                "copied by gravemaw-mic install; gravemaw-mic uninstall removes this folder\n", error))
        ec = std::make_error_code(std::errc::io_error);
    if (!ec) fs::rename(part, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove_all(part, ignored);
        throw failure("cannot copy " + std::string(kBundleName) + " into " + hereOrQuoted(toFolder) + ": " + ec.message());
    }
}

// ---------------------------------------------------------------- running microphones

const Instance* findRunning(const std::vector<Instance>& all, const std::string& node) {
    for (const Instance& i : all)
        if (i.node == node) return &i;
    return nullptr;
}

// The microphone's nodes are gone from the registry.
bool waitGone(PipeWire& pw, const std::string& node) {
    return pw.iterateUntil(
        [&] {
            for (const auto& [id, n] : pw.nodes())
                if (n.name == node || n.name == captureNodeNameFor(node)) return pw.broken();
            return true;
        },
        kAppearMs);
}

void takeDown(PipeWire& pw, const Instance& running, const Host& host) {
    std::string error;
    const std::string name = hereOrQuoted(running.description);
    if (!pw.destroyObject(host.id, error)) throw failure("cannot stop the running \"" + name + "\": " + error);
    if (!waitGone(pw, running.node)) throw failure("the running \"" + name + "\" did not go away");
}

// A gravemaw-mic of its own, out of this terminal's session, that runs the
// installed microphone until PipeWire stops (a restart then loads the drop-in).
void startBackground(const std::string& exe, const std::string& description) {
    const pid_t child = fork();
    if (child < 0) throw failure(std::string("cannot start the microphone now: ") + std::strerror(errno));
    if (child == 0) {
        setsid();
        const pid_t grandchild = fork();
        if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        execl(exe.c_str(), "gravemaw-mic", "--installed", "--name", description.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

bool waitAppear(PipeWire& pw, const std::string& node) {
    return pw.iterateUntil(
        [&] {
            bool mic = false, capture = false;
            for (const auto& [id, n] : pw.nodes()) {
                mic = mic || n.name == node;
                capture = capture || n.name == captureNodeNameFor(node);
            }
            return (mic && capture) || pw.broken();
        },
        kAppearMs) &&
           !pw.broken();
}

// The controls a running microphone reports, Gravemaw's over the defaults and the gate's.
bool reportedSettings(PipeWire& pw, const Instance& running, const settings::Catalogue& cat, Reported& out) {
    out = Reported{cat.defaults(), GateChoice(), std::nullopt, false};
    bool reported = false;
    std::string error;
    const std::string prefix = std::string(kGraphNode) + ":";
    if (!pw.watchControls(running.capture, "",
                          [&](const Controls& c) {
                              for (const auto& [key, value] : c)
                                  for (const settings::ParamDesc& p : cat.params())
                                      if (key == prefix + p.id) out.plain[static_cast<size_t>(p.index)] = value;
                              takeGateControls(c, out.gate);
                              takeMatchControls(c, out.match);
                              reported = true;
                          },
                          error))
        return false;
    return pw.iterateUntil([&] { return reported || pw.broken(); }, kReportMs) && reported;
}

// The page's service and where to open the page; the secret only when
// asked, then with the address as a QR code for a phone's camera.
std::vector<std::string> pageStatus(const std::string& node, const Record& r, bool showSecret) {
    std::string line = "service " + serviceState(node), url;
    std::string address, error;
    int port = 0;
    if (!r.page.web.empty() && parseListen(r.page.web, "--web", address, port, error)) {
        const std::string host = address == "0.0.0.0" ? lanAddress() : address;
        line += "; page http://" + (host.empty() ? address : host) + ":" + std::to_string(port) + "/";
        if (!isLocalhost(address)) {
            std::string secret;
            const std::string kept = secretPath(node);
            if (!showSecret) {
                line += " with its pairing secret (kept in " + hereOrQuoted(kept) + "; status --secret shows the address with it)";
            } else if (readSecretFile(kept, secret, error)) {
                line += "?k=" + secret;
                url = line.substr(line.find("http://"));
            } else {
                line += " (" + error + ")";
            }
        }
    }
    if (!r.page.osc.empty()) line += "; OSC on UDP " + r.page.osc;
    if (r.page.midi)
        line += "; MIDI from " + (r.page.midiSource.empty() ? std::string("every MIDI device") : settings::quoted(r.page.midiSource)) +
                (r.page.midiChannel == "omni" ? std::string() : ", channel " + r.page.midiChannel);
    std::vector<std::string> lines = {line};
    if (!url.empty())
        for (const std::string& q : qrLines(url)) lines.push_back(q);
    return lines;
}

std::string fromText(const Record& r) {
    return r.source.empty() ? std::string("the default source") : "the source " + r.source;
}

// Whether the drop-in still holds the module install wrote for the record
// (the comment lines in front aside): "" when it does, else what is wrong.
std::string dropInChange(const std::string& node, const Record& r, const settings::Catalogue& cat) {
    const auto body = [](const std::string& text) {
        const size_t at = text.find("context.modules = [");
        return at == std::string::npos ? std::string() : text.substr(at);
    };
    std::string text, why;
    switch (readRegularFile(dropInPath(node), kRecordLimit, text, why)) {
        case FileRead::missing:
            return "its drop-in is missing";
        case FileRead::refused:
            return "its drop-in cannot be read (" + why + ")";
        case FileRead::ok:
            break;
    }
    if (body(text) != body(confFragment(configOf(r, cat), {}))) return "its drop-in was changed by hand";
    return "";
}

// The record folder locked: one command at a time changes the records and
// drop-ins. Held until it goes out of scope.
// `made` given: the folder is made when missing, and the folders made for it
// are added there; else a missing folder is nothing to lock (held() false).
class RecordLock {
public:
    explicit RecordLock(std::vector<std::string>* made = nullptr) {
        const std::string folder = recordFolder();
        for (int attempt = 0; attempt < 20; ++attempt) {
            if (made != nullptr) makeFolders(folder, *made);
            fd_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd_ < 0 && errno == ENOENT) {
                if (made == nullptr) return;
                continue;
            }
            if (fd_ < 0 || flock(fd_, LOCK_EX) != 0) {
                const int e = errno;
                if (fd_ >= 0) close(fd_);
                fd_ = -1;
                throw failure("cannot lock " + hereOrQuoted(folder) + ": " + std::strerror(e));
            }
            // The command that held it before may have removed the folder
            // (a failed install taking back what it made): a lock on the
            // folder that is gone holds nothing, so again on the one there now.
            struct stat held {}, now {};
            if (fstat(fd_, &held) == 0 && stat(folder.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
                held.st_ino == now.st_ino)
                return;
            close(fd_);
            fd_ = -1;
        }
        throw failure("cannot lock " + hereOrQuoted(folder) + ": it is removed and made again all the time");
    }
    bool held() const { return fd_ >= 0; }
    ~RecordLock() {
        if (fd_ >= 0) close(fd_);
    }
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;

private:
    int fd_ = -1;
};

bool within(const std::string& path, const std::string& root) {
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            (root.back() == '/' || path[root.size()] == '/'));
}

// Whether install makes `folder`: one of the folders its files go into, or
// one above them inside the home or the XDG base folder they are in. Only
// those go again at uninstall, whatever a record names.
bool installPlace(const std::string& folder) {
    if (folder.empty() || folder[0] != '/' || fs::path(folder).lexically_normal().string() != folder) return false;
    std::vector<std::string> targets = {dropInFolder(), recordFolder(), unitFolder(), unitFolder() + "/default.target.wants"};
    const char* home = std::getenv("HOME");
    const bool haveHome = home != nullptr && home[0] == '/' && std::string(home) != "/";
    if (haveHome) targets.push_back(std::string(home) + "/.lv2");
    for (const std::string& t : targets) {
        if (!within(t, folder)) continue;
        if (folder == t || (haveHome && within(folder, home) && folder != home) || within(folder, configHome()) ||
            within(folder, stateHome()))
            return true;
    }
    return false;
}

// The marker every drop-in of ours carries in its nodes' properties.
std::string markerLine(const std::string& node) { return std::string(kMarkerKey) + " = " + configString(node); }

// Another installed microphone needs the bundle's copy: a record, or a
// drop-in of ours whose record is lost.
bool othersInstalled(const std::string& node) {
    for (const std::string& n : recordedNodes())
        if (n != node) return true;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(dropInFolder(), ec)) {
        const std::string file = e.path().filename().string();
        if (file == node + ".conf" || file.size() < 6 || file.compare(file.size() - 5, 5, ".conf") != 0) continue;
        std::string text, why;
        if (readRegularFile(e.path().string(), kRecordLimit, text, why) == FileRead::ok &&
            text.find(std::string(kMarkerKey) + " = ") != std::string::npos)
            return true;
    }
    return false;
}

// WirePlumber's saved defaults ($XDG_STATE_HOME/wireplumber/default-nodes,
// "key=value" lines under "[default-nodes]"): the configured choice of each
// kind and its history (".0" the newest), which it reads at its start and
// falls back on, the newest present node first, when no choice is there.
// Every entry naming `node` goes, the history renumbered in its order. With
// `changedAt` (a change of the default made then), first a bounded wait for
// WirePlumber's own save of it, which writes from what it holds. True when
// an entry went; false with `error` empty when none named it.
bool forgetInWirePlumber(const std::string& node, const timespec* changedAt, std::string& error) {
    error.clear();
    const std::string path = stateHome() + "/wireplumber/default-nodes";
    for (int waited = 0; changedAt != nullptr && waited < 3000; waited += 50) {
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 &&
            (st.st_mtim.tv_sec > changedAt->tv_sec ||
             (st.st_mtim.tv_sec == changedAt->tv_sec && st.st_mtim.tv_nsec >= changedAt->tv_nsec)))
            break;
        usleep(50 * 1000);
    }
    std::string text, why;
    switch (readRegularFile(path, kRecordLimit, text, why)) {
        case FileRead::missing:
            return false;
        case FileRead::refused:
            error = "WirePlumber's saved defaults " + hereOrQuoted(path) + " were left as they are (" + why + ")";
            return false;
        case FileRead::ok:
            break;
    }
    constexpr const char* kConfigured = "default.configured.";
    std::string out;
    std::map<std::string, int> next;  // the next history index of each kind
    bool removed = false;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        const size_t eq = line.find('=');
        std::string key = eq == std::string::npos ? "" : line.substr(0, eq);
        if (key.rfind(kConfigured, 0) != 0) {
            out += line + "\n";
            continue;
        }
        if (line.substr(eq + 1) == node) {
            removed = true;
            continue;
        }
        const size_t dot = key.rfind('.');
        const std::string last = key.substr(dot + 1);
        if (!last.empty() && last.find_first_not_of("0123456789") == std::string::npos) {
            key = key.substr(0, dot);
            out += key + "." + std::to_string(next[key]++) + line.substr(eq) + "\n";
        } else {
            out += line + "\n";
        }
    }
    if (!removed) return false;
    if (!writeFileAtomic(path, out, error)) {
        error = "WirePlumber's saved defaults still name it (" + error + ")";
        return false;
    }
    return true;
}


void writeInstallation(const std::string& node, const Record& r, const settings::Catalogue& cat) {
    std::string error;
    const MicConfig config = configOf(r, cat);
    // The record first: a drop-in without one would look like somebody else's.
    if (!writeFileAtomic(recordPath(node), recordText(r), error) ||
        !writeFileAtomic(dropInPath(node), confFragment(config, printedNote(config.source, config.description)), error))
        throw failure(error);
}

}  // namespace

// ---------------------------------------------------------------- files

std::string configHome() { return baseFolder("XDG_CONFIG_HOME", ".config"); }
std::string stateHome() { return baseFolder("XDG_STATE_HOME", ".local/state"); }
std::string dropInFolder() { return configHome() + "/pipewire/pipewire.conf.d"; }
std::string recordFolder() { return stateHome() + "/gravemaw-mic"; }
std::string dropInPath(const std::string& node) { return dropInFolder() + "/" + node + ".conf"; }
std::string recordPath(const std::string& node) { return recordFolder() + "/" + node + ".state"; }

std::string recordText(const Record& r) {
    std::string t = "# gravemaw-mic: an installed microphone, kept by gravemaw-mic install, set and uninstall\n";
    t += "name=" + r.description + "\n";
    t += "source=" + r.source + "\n";
    t += std::string("default=") + (r.makeDefault ? "yes" : "no") + "\n";
    t += "previous-default=" + r.previousDefault + "\n";
    t += std::string("bundle-copy=") + (r.bundleCopied ? "yes" : "no") + "\n";
    for (const std::string& c : r.created) t += "created=" + c + "\n";
    for (const auto& [symbol, value] : r.controls) t += "control." + symbol + "=" + configNumber(value) + "\n";
    // The threshold stays while the gate is off, for the key that switches it on again.
    t += std::string("gate=") + (r.gate.on ? "on" : "off") + "\n";
    t += "gate-threshold=" + configNumber(r.gate.thresholdDb) + "\n";
    if (r.latency.any()) t += "latency=" + latencyValue(r.latency) + "\n";
    if (r.match) t += "match=on\n";
    if (!r.page.web.empty()) t += "web=" + r.page.web + "\n";
    if (!r.page.osc.empty()) t += "osc=" + r.page.osc + "\n";
    for (const std::string& a : r.page.oscAllow) t += "osc-allow=" + a + "\n";
    if (r.page.monitor) t += "monitor=yes\n";
    if (r.page.midi) t += "midi=yes\nmidi-source=" + r.page.midiSource + "\nmidi-channel=" + r.page.midiChannel + "\n";
    if (r.page.midi && !r.page.midiMap.empty()) t += "midi-map=" + r.page.midiMap + "\n";
    if (r.secretMade) t += "web-secret-made=yes\n";
    return t;
}

bool parseRecord(const std::string& text, Record& r, std::string& error) {
    r = Record{};
    bool named = false;
    size_t lineNo = 0;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            error = "it ends inside a line";
            return false;
        }
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        ++lineNo;
        if (line.empty() || line[0] == '#') continue;
        const size_t eq = line.find('=');
        const std::string key = eq == std::string::npos ? line : line.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
        const auto yesNo = [&](bool& out) {
            if (value != "yes" && value != "no") return false;
            out = value == "yes";
            return true;
        };
        bool ok = eq != std::string::npos && !hasControl(line);
        if (!ok) {
        } else if (key == "name") {
            r.description = value;
            named = ok = validName(value);
        } else if (key == "source") {
            r.source = value;
        } else if (key == "previous-default") {
            r.previousDefault = value;
        } else if (key == "default") {
            ok = yesNo(r.makeDefault);
        } else if (key == "bundle-copy") {
            ok = yesNo(r.bundleCopied);
        } else if (key == "created") {
            ok = !value.empty() && value[0] == '/';
            r.created.push_back(value);
        } else if (key == "gate") {
            ok = value == "on" || value == "off";
            r.gate.on = value == "on";
        } else if (key == "gate-threshold") {
            // A number in the gate's range, as --gate takes it.
            GateChoice g;
            std::string ignored;
            ok = parseGateChoice("", value, g, ignored) && g.on && settings::trim(value) == value;
            r.gate.thresholdDb = g.thresholdDb;
        } else if (key == "latency") {
            ok = parseLatencyValue(value, r.latency);
        } else if (key == "match") {
            ok = value == "on" || value == "off";
            r.match = value == "on";
        } else if (key == "web" || key == "osc") {
            std::string address, why;
            int port = 0;
            ok = parseListen(value, key == "web" ? "--web" : "--osc", address, port, why);
            (key == "web" ? r.page.web : r.page.osc) = value;
        } else if (key == "osc-allow") {
            in_addr a{};
            ok = inet_pton(AF_INET, value.c_str(), &a) == 1;
            r.page.oscAllow.push_back(value);
        } else if (key == "monitor") {
            ok = yesNo(r.page.monitor);
        } else if (key == "midi") {
            ok = yesNo(r.page.midi);
        } else if (key == "midi-source") {
            r.page.midiSource = value;
        } else if (key == "midi-channel") {
            int channel = 0;
            std::string why;
            ok = parseMidiChannel(value, channel, why);
            r.page.midiChannel = value;
        } else if (key == "midi-map") {
            ok = !value.empty() && value[0] == '/';
            r.page.midiMap = value;
        } else if (key == "web-secret-made") {
            ok = yesNo(r.secretMade);
        } else if (key.rfind("control.", 0) == 0 && key.size() > 8) {
            float v = 0.0f;
            ok = parseNumber(value, v);
            r.controls.emplace_back(key.substr(8), v);
        } else {
            ok = false;
        }
        if (!ok) {
            error = "line " + std::to_string(lineNo) + " is not one it writes: " + settings::quoted(line.substr(0, 80));
            return false;
        }
    }
    if (!named) {
        error = "it names no microphone";
        return false;
    }
    return true;
}

RecordState readRecord(const std::string& path, Record& r, std::string& error) {
    std::string text;
    switch (readRegularFile(path, kRecordLimit, text, error)) {
        case FileRead::missing:
            return RecordState::missing;
        case FileRead::refused:
            return RecordState::damaged;
        case FileRead::ok:
            break;
    }
    return parseRecord(text, r, error) ? RecordState::ok : RecordState::damaged;
}

std::vector<std::string> recordedNodes() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(recordFolder(), ec)) {
        const std::string file = e.path().filename().string();
        if (file.size() > 6 && file.compare(file.size() - 6, 6, ".state") == 0 && file[0] != '.')
            out.push_back(file.substr(0, file.size() - 6));
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<float> plainOf(const Record& r, const settings::Catalogue& cat) {
    std::vector<float> plain = cat.defaults();
    for (const auto& [symbol, value] : r.controls)
        for (const settings::ParamDesc& p : cat.params())
            if (p.id == symbol) plain[static_cast<size_t>(p.index)] = cat.limit(p.index, value);
    return plain;
}

MicConfig configOf(const Record& r, const settings::Catalogue& cat) {
    MicConfig c;
    c.description = r.description;
    c.source = r.source;
    for (const settings::ParamDesc& d : cat.params()) c.symbols.push_back(d.id);
    c.controls = plainOf(r, cat);
    c.gate = r.gate;
    c.latency = r.latency;
    c.match = r.match;
    return c;
}

bool writeFileAtomic(const std::string& path, const std::string& text, std::string& error) {
    const fs::path p(path);
    const std::string part = (p.parent_path() / ("." + p.filename().string() + ".part-" + std::to_string(getpid()))).string();
    const int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        error = "cannot write " + hereOrQuoted(path) + ": " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const int saved = errno;
    const bool ok = done == text.size() && fsync(fd) == 0;
    close(fd);
    if (!ok || rename(part.c_str(), path.c_str()) != 0) {
        error = "cannot write " + hereOrQuoted(path) + ": " + std::strerror(ok ? errno : saved);
        unlink(part.c_str());
        return false;
    }
    return true;
}

Host hostOf(PipeWire& pw, const Instance& i) {
    Host h;
    std::string error, args;
    const std::string marker = std::string(kMarkerKey) + " = " + configString(i.node);
    for (const uint32_t id : pw.modules(kFilterChain))
        if (pw.moduleArguments(id, args, error) && args.find(marker) != std::string::npos) return Host{Host::daemon, id};
    std::map<std::string, std::string> props;
    if (i.client != 0 && pw.clientProps(i.client, props, error)) {
        const auto mark = props.find(kInstalledHostKey);
        if (mark != props.end() && mark->second == i.node) return Host{Host::background, i.client};
    }
    return h;
}

bool installedConfig(const std::string& name, const settings::Catalogue& cat, MicConfig& config, bool& monitor,
                     std::string& error) {
    Record r;
    std::string why;
    const std::string path = recordPath(nodeNameFor(name));
    switch (readRecord(path, r, why)) {
        case RecordState::missing:
            error = "no microphone \"" + name + "\" is installed";
            return false;
        case RecordState::damaged:
            error = "the record " + hereOrQuoted(path) + " is damaged (" + why + "); gravemaw-mic install writes it anew";
            return false;
        case RecordState::ok:
            break;
    }
    config = configOf(r, cat);
    monitor = r.page.monitor;
    return true;
}

// ---------------------------------------------------------------- commands

int runInstall(const InstallRequest& q, const settings::Catalogue& cat, const Describe& describe) {
    const std::string node = nodeNameFor(q.config.description);
    if (node.size() > kMaxNodeName)
        throw failure("--name makes a node name of " + std::to_string(node.size()) + " characters, and install takes at most " +
                      std::to_string(kMaxNodeName) + " (it names the files): give a shorter one");
    for (const std::string& line : q.note)
        if (hasControl(line)) throw failure("a folder in the configuration's comment has control characters: " + settings::quoted(line));
    const std::string dropIn = dropInPath(node), record = recordPath(node);
    if (hasControl(dropIn) || hasControl(record))
        throw failure("the configuration or state folder has control characters: " + settings::quoted(dropIn));

    // From the first check to the last write, one install, set or uninstall
    // at a time: of two installs at once the second replaces the first.
    std::vector<std::string> madeHere;  // folders this install made, outermost first
    const RecordLock lock(&madeHere);
    // A refusal or a failure takes back the folders made here that stayed
    // empty, before the lock goes (declared after it).
    struct TakeBack {
        const std::vector<std::string>& made;
        ~TakeBack() {
            for (auto it = made.rbegin(); it != made.rend(); ++it) rmdir(it->c_str());
        }
    } takeBack{madeHere};
    Record old;
    std::string why;
    const RecordState oldState = readRecord(record, old, why);
    std::vector<std::string> notes;
    if (oldState == RecordState::damaged)
        notes.push_back("the record " + record + " was damaged (" + why + "): replaced");
    std::error_code ec;
    if (oldState == RecordState::missing && fs::exists(fs::symlink_status(dropIn, ec))) {
        std::string text, unread;
        const bool ours = readRegularFile(dropIn, kRecordLimit, text, unread) == FileRead::ok &&
                          text.find(markerLine(node)) != std::string::npos;
        notes.push_back(ours ? dropIn + " had lost its record: both written anew"
                             : dropIn + " was not written by gravemaw-mic install: replaced");
    }

    // PipeWire now: what runs under this name, the defaults.
    PipeWire pw;
    pw.setClientProperty("application.name", "gravemaw-mic install");
    std::string error;
    const bool live = pw.connect(error);
    const std::string notLive = error;
    std::vector<Instance> running;
    const Instance* now = nullptr;
    Host host;
    if (live) {
        running = runningInstances(pw);
        now = findRunning(running, node);
        if (now != nullptr) host = hostOf(pw, *now);
        if (now != nullptr && host.kind == Host::process)
            throw failure("a gravemaw-mic started by hand runs \"" + hereOrQuoted(now->description) +
                          "\"; stop it (Ctrl-C in its terminal) before installing under that name");
    }

    Record r;
    r.description = q.config.description;
    r.source = q.config.source;
    r.makeDefault = q.makeDefault;
    for (size_t k = 0; k < q.config.symbols.size() && k < q.config.controls.size(); ++k)
        r.controls.emplace_back(q.config.symbols[k], q.config.controls[k]);
    r.gate = q.config.gate;
    r.latency = q.config.latency;
    r.match = q.config.match;
    r.page = q.page;
    const bool oldOk = oldState == RecordState::ok;
    if (oldOk) {
        r.created = old.created;
        r.bundleCopied = old.bundleCopied;
        r.secretMade = old.secretMade;
    }
    const auto addMade = [&] {
        for (const std::string& f : madeHere)
            if (std::find(r.created.begin(), r.created.end(), f) == r.created.end()) r.created.push_back(f);
    };
    Defaults defaults;
    if (q.makeDefault) {
        if (!live) throw failure(notLive + " (--default needs it, to make the microphone the default input)");
        if (!readDefaults(pw, defaults, error)) throw failure(error);
        r.previousDefault = oldOk && old.makeDefault ? old.previousDefault
                            : defaults.configured != node ? defaults.configured
                                                          : "";
        // The capture stays on the microphone that was the default: never on itself.
        if (r.source.empty()) {
            if (oldOk && old.makeDefault && !old.source.empty())
                r.source = old.source;
            else if (!defaults.effective.empty() && defaults.effective != node)
                r.source = defaults.effective;
        }
        if (hasControl(r.previousDefault) || hasControl(r.source))
            throw failure("the default source's name has control characters: " + settings::quoted(r.source));
    }
    if (oldOk) {
        const std::string change = dropInChange(node, old, cat);
        if (!change.empty()) notes.push_back(change + ": written anew");
    }
    if (oldOk && (old.description != r.description || old.source != r.source || old.makeDefault != r.makeDefault ||
                  plainOf(old, cat) != plainOf(r, cat) || gateStatus(old.gate) != gateStatus(r.gate) ||
                  latencyValue(old.latency) != latencyValue(r.latency) || old.match != r.match))
        notes.push_back("replaced the installed \"" + old.description + "\" (" + describe(plainOf(old, cat), old.gate) + ")");

    // The plug-in where the daemon's lilv finds it.
    const DaemonPath daemon = daemonLv2Path();
    bool found = false;
    for (const std::string& f : daemon.folders) found = found || folderHoldsBundle(f);
    std::string copyTo;
    // Without a record, the mark in ~/.lv2's copy says an install made it.
    if (!oldOk && found && std::getenv("HOME") != nullptr &&
        fs::is_regular_file(fs::symlink_status(fs::path(userLv2Folder()) / kBundleName / kCopyMark, ec)))
        r.bundleCopied = true;
    if (!found) {
        if (daemon.lv2PathSet) {
            std::string list;
            for (const std::string& f : daemon.folders) list += (list.empty() ? "" : ":") + f;
            throw failure("PipeWire's daemon looks for LV2 plug-ins in its LV2_PATH only (" + hereOrQuoted(list) +
                          "): copy " + hereOrQuoted(q.bundleFolder + "/" + kBundleName) + " into one of those folders");
        }
        copyTo = userLv2Folder();
        if (hasControl(copyTo)) throw failure("HOME has control characters: " + settings::quoted(copyTo));
    }

    // Files: the folders, the bundle, the record and the drop-in, each complete
    // or not at all; on a failure the folders made here go again.
    bool copiedNow = false;
    try {
        makeFolders(dropInFolder(), madeHere);
        if (!copyTo.empty()) {
            makeFolders(copyTo, madeHere);
            copyBundle(q.bundleFolder, copyTo);
            copiedNow = r.bundleCopied = true;
            notes.push_back("copied " + q.bundleFolder + "/" + kBundleName + " to " + copyTo + "/ for PipeWire's daemon");
        }
        // A page on another address than 127.0.0.1 pairs with the secret kept
        // beside the record: made now, so that the address is known from here on.
        std::string address;
        int port = 0;
        if (!r.page.web.empty() && parseListen(r.page.web, "--web", address, port, error) && !isLocalhost(address)) {
            std::string secret;
            bool made = false;
            if (!keptSecret(secretPath(node), secret, made, error)) throw failure(error);
            r.secretMade = r.secretMade || made;
        }
        addMade();
        writeInstallation(node, r, cat);
    } catch (...) {
        std::string ignored;
        if (oldState == RecordState::missing)
            unlink(record.c_str());
        else if (oldOk)
            writeFileAtomic(record, recordText(old), ignored);
        if (copiedNow) fs::remove_all(fs::path(copyTo) / kBundleName, ec);
        throw;  // and the folders made here go with takeBack

    }

    std::string upNow;
    int code = 0;
    if (!live) {
        upNow = "PipeWire is not running; it creates the microphone when it starts";
    } else {
        // A node's latency is one of its properties, fixed when it is made: a new one takes a new microphone.
        const bool sameLatency = now != nullptr && now->latency == (r.latency.any() ? latencyValue(r.latency) : "");
        if (now != nullptr && now->description == r.description && now->target == r.source && sameLatency) {
            // The same microphone: only the controls change, in place.
            Controls values;
            for (const auto& [symbol, value] : r.controls) values.emplace_back(std::string(kGraphNode) + ":" + symbol, value);
            for (const auto& c : gateControls(r.gate)) values.push_back(c);
            for (const auto& c : matchControls(r.match, voiceIndexOf(cat, plainOf(r, cat)))) values.push_back(c);
            if (!pw.watchControls(now->capture, "", [](const Controls&) {}, error) ||
                !pw.setControls(values, error))
                throw failure("installed, but the running microphone did not take the settings: " + error);
            upNow = host.kind == Host::daemon ? "the microphone PipeWire runs took the new settings"
                                              : "the microphone running in the background took the new settings";
        } else {
            if (now != nullptr) takeDown(pw, *now, host);
            startBackground(q.selfExe, r.description);
            if (waitAppear(pw, node)) {
                upNow = "it runs now, in a gravemaw-mic in the background until PipeWire restarts (no restart needed)";
            } else {
                upNow = "it did not come up now (systemctl --user restart pipewire brings it up, "
                        "stopping every sound for a second)";
                code = 1;
            }
        }
        if (q.makeDefault) {
            if (!setConfiguredSource(pw, node, error)) throw failure("installed, but not the default input: " + error);
            upNow += "; it is the default input" +
                     (r.previousDefault.empty() ? std::string() : " (before: " + r.previousDefault + ")");
        } else if (oldOk && old.makeDefault && !restoreConfiguredSource(pw, node, old.previousDefault, error)) {
            throw failure("installed, but the previous default input did not come back: " + error);
        }
    }
    // The page's service last, when the microphone it controls is up.
    if (r.hasService()) {
        std::vector<std::string> said;
        if (!installService(q.selfExe, node, r.description, r.page, r.created, said)) code = 1;
        if (!writeFileAtomic(record, recordText(r), error)) throw failure(error);
        upNow += "; the page's user service " + unitPath(node) + " runs gravemaw-mic control for it";
        for (const std::string& n : said) notes.push_back(n);
    } else if (oldOk && old.hasService()) {
        std::vector<std::string> said;
        removeService(node, said);
        notes.push_back("this install has no --web or --osc: " + said.front());
    }
    for (const std::string& n : notes) std::printf("%s\n", n.c_str());
    std::printf("installed \"%s\" (%s) from %s: PipeWire creates it at every start from %s; %s\n",
                r.description.c_str(), node.c_str(), fromText(r).c_str(), dropIn.c_str(), upNow.c_str());
    std::fflush(stdout);
    return code;
}

int runUninstall(const std::string& name, bool nameGiven) {
    if (!validName(name)) throw failure("--name needs a text without control characters, not empty");
    const std::string node = nodeNameFor(name);
    const std::string dropIn = dropInPath(node), record = recordPath(node);
    std::error_code ec;
    std::vector<std::string> said;
    // The page's service first, before the lock: it would start again for a
    // microphone that is going, and its command keeps a last change under
    // the lock as it stops.
    {
        Record before;
        std::string ignored;
        if (readRecord(record, before, ignored) == RecordState::ok && before.hasService()) removeService(node, said);
    }
    const RecordLock lock;  // none when the record folder is gone
    Record r;
    std::string why;
    const RecordState state = readRecord(record, r, why);
    // A lost record: the drop-in says whether it is ours, by the marker in
    // its nodes' properties; what else can be known comes from the running
    // microphone below.
    bool lost = false;
    if (state == RecordState::missing) {
        std::string text, unread;
        const FileRead d = readRegularFile(dropIn, kRecordLimit, text, unread);
        if (d == FileRead::ok && text.find(markerLine(node)) != std::string::npos) {
            lost = true;
        } else if (d != FileRead::missing) {
            throw failure("\"" + name + "\" was not installed by gravemaw-mic install: " + hereOrQuoted(dropIn) +
                          (d == FileRead::ok ? " has neither a record nor the marker install writes"
                                             : " cannot be read (" + unread + ") and has no record") +
                          "; remove that file yourself");
        } else {
            std::string names;
            for (const std::string& n : recordedNodes()) names += (names.empty() ? "" : ", ") + n;
            throw failure("no Gravemaw microphone " + std::string(nameGiven ? "named \"" + name + "\" " : "") +
                          "is installed" + (names.empty() ? std::string() : "; installed: " + names));
        }
    }
    const bool ok = state == RecordState::ok;
    if (state == RecordState::damaged)
        said.push_back("the record was damaged (" + why + "): folders install made stay");
    if (lost) said.push_back("its record was lost: rebuilt from the drop-in and the running microphone, folders install made stay");
    // A service not removed above (a damaged or lost record, or one written meanwhile).
    if (fs::exists(fs::symlink_status(unitPath(node), ec)) && (!ok || r.hasService())) removeService(node, said);

    PipeWire pw;
    pw.setClientProperty("application.name", "gravemaw-mic uninstall");
    std::string error;
    bool defaultChanged = false;
    timespec changedAt{};
    if (pw.connect(error)) {
        const std::vector<Instance> running = runningInstances(pw);
        std::string ranFrom;  // the running one's source: where --default put its capture
        if (const Instance* now = findRunning(running, node); now != nullptr) {
            ranFrom = now->target;
            const Host host = hostOf(pw, *now);
            if (host.kind == Host::process) {
                said.push_back("a gravemaw-mic started by hand still runs it");
            } else {
                takeDown(pw, *now, host);
                said.push_back("stopped it");
            }
        }
        Defaults d;
        std::string previous = r.previousDefault;
        bool wasDefault = ok && r.makeDefault;
        if (!ok && readDefaults(pw, d, error) && d.configured == node) {
            // Without a record, the source its capture took is the one that was the default.
            wasDefault = true;
            previous = hasControl(ranFrom) ? "" : ranFrom;
        }
        if (wasDefault) {
            clock_gettime(CLOCK_REALTIME, &changedAt);
            if (!restoreConfiguredSource(pw, node, previous, error))
                throw failure("the previous default input did not come back: " + error);
            defaultChanged = true;
            said.push_back(previous.empty() ? "the default input is WirePlumber's choice again"
                                            : "the default input is " + previous + " again");
        }
    } else if (ok && r.makeDefault) {
        said.push_back("PipeWire is not running, so the default input was not given back" +
                       (r.previousDefault.empty() ? std::string() : " to " + r.previousDefault) +
                       " (the desktop's sound settings or wpctl set-default do it)");
    }
    // WirePlumber's own saved choices, which it reads at its next start, no
    // longer name the microphone that goes.
    if (forgetInWirePlumber(node, defaultChanged ? &changedAt : nullptr, error))
        said.push_back("WirePlumber's saved defaults no longer name it");
    else if (!error.empty())
        said.push_back(error);

    const auto removeFile = [](const std::string& path) {
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            throw failure("cannot remove " + hereOrQuoted(path) + ": " + std::strerror(errno));
    };
    removeFile(dropIn);
    removeFile(record);
    if (ok && r.secretMade) removeFile(secretPath(node));
    // The bundle's copy: the record says install made it; without one, the
    // mark install leaves in its copy says so.
    const std::string copy = (fs::path(userLv2Folder()) / kBundleName).string();
    const bool copied = ok ? r.bundleCopied
                           : fs::is_regular_file(fs::symlink_status(copy + "/" + kCopyMark, ec)) &&
                                 !fs::is_symlink(fs::symlink_status(copy, ec));
    if (copied) {
        if (!othersInstalled(node)) {
            fs::remove_all(copy, ec);
            said.push_back("removed the bundle's copy in ~/.lv2");
        } else {
            said.push_back("the bundle's copy in ~/.lv2 stays for the other installed microphones");
        }
    }
    if (ok) {
        for (auto it = r.created.rbegin(); it != r.created.rend(); ++it) {
            if (installPlace(*it))
                rmdir(it->c_str());  // when empty
            else
                said.push_back("kept " + settings::quoted(*it) + " that the record names: install makes no folder there");
        }
    }
    std::string tail;
    for (const std::string& s : said) tail += "; " + s;
    std::printf("uninstalled \"%s\" (%s): removed %s%s\n", ok ? r.description.c_str() : name.c_str(), node.c_str(),
                dropIn.c_str(), tail.c_str());
    return 0;
}

int runStatus(const settings::Catalogue& cat, const Describe& describe, bool showSecret) {
    PipeWire pw;
    pw.setClientProperty("application.name", "gravemaw-mic status");
    std::string error;
    const bool live = pw.connect(error);
    std::vector<Instance> running;
    if (live) running = runningInstances(pw);
    else std::printf("%s\n", error.c_str());
    Defaults defaults;
    if (live) readDefaults(pw, defaults, error);

    size_t shown = 0;
    const auto settingsOf = [&](const Instance* i, const Reported& fallback) {
        Reported now;
        if (i == nullptr || !reportedSettings(pw, *i, cat, now)) now = fallback;
        const std::string match = matchStatus(now.match);
        return describe(now.plain, now.gate) + (match.empty() ? "" : "  " + match);
    };
    for (const std::string& node : recordedNodes()) {
        Record r;
        std::string why;
        const std::string path = recordPath(node);
        const Instance* now = findRunning(running, node);
        if (readRecord(path, r, why) != RecordState::ok) {
            std::printf("installed %s: its record %s is damaged (%s); gravemaw-mic install writes it anew\n", node.c_str(),
                        hereOrQuoted(path).c_str(), why.c_str());
            ++shown;
            continue;
        }
        std::string where = "installed, not running";
        if (now != nullptr) {
            const Host h = hostOf(pw, *now);
            where = h.kind == Host::daemon       ? "running in PipeWire"
                    : h.kind == Host::background ? "running in a background gravemaw-mic until PipeWire restarts"
                                                 : "running in a gravemaw-mic started by hand";
        }
        const std::string change = dropInChange(node, r, cat);
        if (!change.empty()) where += "; " + change + " (gravemaw-mic install writes it anew)";
        std::printf("installed \"%s\" (%s) from %s%s: %s\n    %s\n", r.description.c_str(), node.c_str(),
                    fromText(r).c_str(), defaults.effective == node ? ", the default input" : "", where.c_str(),
                    settingsOf(now, Reported{plainOf(r, cat), r.gate, std::nullopt, r.match}).c_str());
        std::printf("    %s\n", now != nullptr ? quantumReport(pw, now->capture, r.latency).c_str()
                                          : (r.latency.any() ? "asks for " + latencyStatus(r.latency).substr(8)
                                                             : std::string("asks for no quantum")).c_str());
        if (r.hasService())
            for (const std::string& l : pageStatus(node, r, showSecret)) std::printf("    %s\n", l.c_str());
        ++shown;
    }
    for (const Instance& i : running) {
        Record r;
        std::string why;
        if (readRecord(recordPath(i.node), r, why) != RecordState::missing) continue;
        // What other clients put into PipeWire is shown with its control characters escaped.
        std::printf("running \"%s\" (%s) from %s%s: not installed\n    %s\n", hereOrQuoted(i.description).c_str(),
                    hereOrQuoted(i.node).c_str(),
                    i.target.empty() ? "the default source" : ("the source " + hereOrQuoted(i.target)).c_str(),
                    defaults.effective == i.node ? ", the default input" : "", settingsOf(&i, Reported{cat.defaults(), GateChoice(), std::nullopt}).c_str());
        Latency asked;
        parseLatencyValue(i.latency.empty() ? "0" : i.latency, asked);
        std::printf("    %s\n", quantumReport(pw, i.capture, asked).c_str());
        ++shown;
    }
    if (shown == 0) std::printf("no Gravemaw microphone is installed or running\n");
    return 0;
}

void persistSettings(const Instance& running, const settings::Catalogue& cat,
                     const std::function<Reported()>& reported) {
    Record r;
    std::string why;
    const std::string path = recordPath(running.node);
    if (readRecord(path, r, why) == RecordState::missing) return;
    const RecordLock lock;
    if (!lock.held()) return;
    const RecordState state = readRecord(path, r, why);
    if (state == RecordState::missing) return;
    const Reported now = reported();
    if (state == RecordState::damaged) {
        r = Record{};
        r.description = validName(running.description) ? running.description : running.node;
        r.source = hasControl(running.target) ? "" : running.target;
        parseLatencyValue(running.latency, r.latency);
    }
    r.controls.clear();
    for (const settings::ParamDesc& p : cat.params()) r.controls.emplace_back(p.id, now.plain[static_cast<size_t>(p.index)]);
    r.gate = now.gate;
    // The monitor kept: a user service turns it on at every start, so one
    // is written when nothing else needs it, and goes again with it.
    std::vector<std::string> said;
    if (state == RecordState::ok && now.monitor && *now.monitor != r.page.monitor) {
        const bool hadService = r.hasService();
        r.page.monitor = *now.monitor;
        std::error_code ec;
        const std::string exe = fs::read_symlink("/proc/self/exe", ec).string();
        // Beside a page the service's command stays as it is: it reads the monitor from the record.
        if (!hadService && r.hasService() && !ec)
            installService(exe, running.node, r.description, r.page, r.created, said);
        else if (hadService && !r.hasService())
            removeService(running.node, said);
    }
    r.match = now.match;
    // Said once it is so: a record that cannot be written is that one line.
    try {
        writeInstallation(running.node, r, cat);
    } catch (const std::exception& e) {
        if (state != RecordState::damaged) throw;
        throw failure("the record " + hereOrQuoted(path) + " is damaged (" + why + ") and cannot be written anew: " + e.what());
    }
    if (state == RecordState::damaged)
        std::fprintf(stderr, "gravemaw-mic: warning: the record %s was damaged (%s); written anew from the running microphone\n",
                     hereOrQuoted(path).c_str(), why.c_str());
    if (!said.empty()) {
        std::string line = r.page.monitor ? "the monitor stays on at every start" : "the monitor stays off";
        for (const std::string& s : said) line += "; " + s;
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
}

}  // namespace mic
