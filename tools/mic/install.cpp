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
#include <filesystem>
#include <fstream>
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
        if (mkdir(it->c_str(), 0755) != 0 && errno != EEXIST)
            throw failure("cannot make the folder " + hereOrQuoted(it->string()) + ": " + std::strerror(errno));
        created.push_back(it->string());
    }
}

std::string readBounded(const std::string& path, size_t limit, bool& tooLong) {
    std::ifstream in(path, std::ios::binary);
    std::string text(limit + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    tooLong = text.size() > limit;
    return text;
}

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
    bool tooLong = false;
    const std::string env = readBounded("/proc/" + std::to_string(pid) + "/environ", 1 << 20, tooLong);
    if (env.empty() || tooLong) return d;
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
    out = Reported{cat.defaults(), GateChoice()};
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
    std::error_code ec;
    const std::string path = dropInPath(node);
    if (!fs::exists(fs::symlink_status(path, ec))) return "its drop-in is missing";
    bool tooLong = false;
    const std::string text = readBounded(path, kRecordLimit, tooLong);
    if (tooLong || body(text) != body(confFragment(configOf(r, cat), {}))) return "its drop-in was changed by hand";
    return "";
}

// The record folder locked: one command at a time changes the records and
// drop-ins. Held until it goes out of scope.
class RecordLock {
public:
    RecordLock() : fd_(open(recordFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ < 0 || flock(fd_, LOCK_EX) != 0) {
            const int e = errno;
            if (fd_ >= 0) close(fd_);
            throw failure("cannot lock " + hereOrQuoted(recordFolder()) + ": " + std::strerror(e));
        }
    }
    ~RecordLock() { close(fd_); }
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;

private:
    int fd_;
};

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
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st)) return RecordState::missing;
    if (!fs::is_regular_file(st)) {
        error = "it is not a regular file";
        return RecordState::damaged;
    }
    bool tooLong = false;
    const std::string text = readBounded(path, kRecordLimit, tooLong);
    if (tooLong) {
        error = "it is larger than " + std::to_string(kRecordLimit / 1024) + " KiB";
        return RecordState::damaged;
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

bool installedConfig(const std::string& name, const settings::Catalogue& cat, MicConfig& config, std::string& error) {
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
    return true;
}

// ---------------------------------------------------------------- commands

int runInstall(const InstallRequest& q, const settings::Catalogue& cat, const Describe& describe) {
    const std::string node = nodeNameFor(q.config.description);
    if (node.size() > kMaxNodeName) throw failure("--name is too long to be a file name; give a shorter one");
    for (const std::string& line : q.note)
        if (hasControl(line)) throw failure("a folder in the configuration's comment has control characters: " + settings::quoted(line));
    const std::string dropIn = dropInPath(node), record = recordPath(node);
    if (hasControl(dropIn) || hasControl(record))
        throw failure("the configuration or state folder has control characters: " + settings::quoted(dropIn));

    Record old;
    std::string why;
    const RecordState oldState = readRecord(record, old, why);
    std::vector<std::string> notes;
    if (oldState == RecordState::damaged)
        notes.push_back("the record " + record + " was damaged (" + why + "): replaced");
    std::error_code ec;
    if (oldState == RecordState::missing && fs::exists(dropIn, ec))
        notes.push_back(dropIn + " was not written by gravemaw-mic install: replaced");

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
    const size_t madeBefore = r.created.size();
    bool copiedNow = false;
    try {
        makeFolders(dropInFolder(), r.created);
        makeFolders(recordFolder(), r.created);
        const RecordLock lock;
        if (!copyTo.empty()) {
            makeFolders(copyTo, r.created);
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
        writeInstallation(node, r, cat);
    } catch (...) {
        std::string ignored;
        if (oldState == RecordState::missing)
            unlink(record.c_str());
        else if (oldOk)
            writeFileAtomic(record, recordText(old), ignored);
        if (copiedNow) fs::remove_all(fs::path(copyTo) / kBundleName, ec);
        for (size_t k = r.created.size(); k > madeBefore; --k) rmdir(r.created[k - 1].c_str());
        throw;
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
        installService(q.selfExe, node, r.description, r.page, r.created, said);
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
    Record r;
    std::string why;
    const RecordState state = readRecord(record, r, why);
    std::error_code ec;
    if (state == RecordState::missing) {
        if (fs::exists(dropIn, ec))
            throw failure("\"" + name + "\" was not installed by gravemaw-mic install: " + hereOrQuoted(dropIn) +
                          " has no record; remove that file yourself");
        std::string names;
        for (const std::string& n : recordedNodes()) names += (names.empty() ? "" : ", ") + n;
        throw failure("no Gravemaw microphone " + std::string(nameGiven ? "named \"" + name + "\" " : "") +
                      "is installed" + (names.empty() ? std::string() : "; installed: " + names));
    }
    std::vector<std::string> said;
    if (state == RecordState::damaged)
        said.push_back("the record was damaged (" + why + "): folders install made and a copied bundle stay");
    // The page's service first: it would start again for a microphone that is going.
    if ((state == RecordState::ok && r.hasService()) || (state == RecordState::damaged && fs::exists(unitPath(node), ec)))
        removeService(node, said);

    PipeWire pw;
    pw.setClientProperty("application.name", "gravemaw-mic uninstall");
    std::string error;
    if (pw.connect(error)) {
        const std::vector<Instance> running = runningInstances(pw);
        if (const Instance* now = findRunning(running, node); now != nullptr) {
            const Host host = hostOf(pw, *now);
            if (host.kind == Host::process) {
                said.push_back("a gravemaw-mic started by hand still runs it");
            } else {
                takeDown(pw, *now, host);
                said.push_back("stopped it");
            }
        }
        if (state == RecordState::ok && r.makeDefault) {
            if (!restoreConfiguredSource(pw, node, r.previousDefault, error))
                throw failure("the previous default input did not come back: " + error);
            said.push_back(r.previousDefault.empty() ? "the default input is WirePlumber's choice again"
                                                     : "the default input is " + r.previousDefault + " again");
        }
    } else if (state == RecordState::ok && r.makeDefault) {
        said.push_back("PipeWire is not running, so the default input was not given back" +
                       (r.previousDefault.empty() ? std::string() : " to " + r.previousDefault) +
                       " (the desktop's sound settings or wpctl set-default do it)");
    }

    std::optional<RecordLock> lock;
    if (fs::is_directory(recordFolder(), ec)) lock.emplace();
    const auto removeFile = [](const std::string& path) {
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            throw failure("cannot remove " + hereOrQuoted(path) + ": " + std::strerror(errno));
    };
    removeFile(dropIn);
    removeFile(record);
    if (state == RecordState::ok && r.secretMade) removeFile(secretPath(node));
    if (state == RecordState::ok) {
        if (r.bundleCopied) {
            if (recordedNodes().empty()) {
                fs::remove_all(fs::path(userLv2Folder()) / kBundleName, ec);
                said.push_back("removed the bundle's copy in ~/.lv2");
            } else {
                said.push_back("the bundle's copy in ~/.lv2 stays for the other installed microphones");
            }
        }
        for (auto it = r.created.rbegin(); it != r.created.rend(); ++it) rmdir(it->c_str());  // when empty
    }
    std::string tail;
    for (const std::string& s : said) tail += "; " + s;
    std::printf("uninstalled \"%s\" (%s): removed %s%s\n", state == RecordState::ok ? r.description.c_str() : name.c_str(),
                node.c_str(), dropIn.c_str(), tail.c_str());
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
                    settingsOf(now, Reported{plainOf(r, cat), r.gate, r.match}).c_str());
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
                    defaults.effective == i.node ? ", the default input" : "", settingsOf(&i, Reported{cat.defaults(), GateChoice()}).c_str());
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
    const RecordState state = readRecord(path, r, why);
    if (state == RecordState::missing) return;
    const Reported now = reported();
    if (state == RecordState::damaged) {
        std::fprintf(stderr, "gravemaw-mic: warning: the record %s was damaged (%s); written anew from the running microphone\n",
                     hereOrQuoted(path).c_str(), why.c_str());
        r = Record{};
        r.description = validName(running.description) ? running.description : running.node;
        r.source = hasControl(running.target) ? "" : running.target;
        parseLatencyValue(running.latency, r.latency);
    }
    r.controls.clear();
    for (const settings::ParamDesc& p : cat.params()) r.controls.emplace_back(p.id, now.plain[static_cast<size_t>(p.index)]);
    r.gate = now.gate;
    r.match = now.match;
    writeInstallation(running.node, r, cat);
}

}  // namespace mic
