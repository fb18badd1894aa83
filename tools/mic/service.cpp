#include "tools/mic/service.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "tools/mic/install.h"
#include "tools/settings/settings.h"

namespace mic {
namespace {

std::runtime_error failure(const std::string& message) { return std::runtime_error(message); }

bool hasControl(const std::string& s) {
    for (const char ch : s)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) return true;
    return false;
}

// The manager's specifiers start with %: a literal one is %%.
std::string noSpecifiers(const std::string& s) {
    std::string out;
    for (const char ch : s) {
        out += ch;
        if (ch == '%') out += '%';
    }
    return out;
}

// A double-quoted word: backslash and quote escaped, `dollar` doubled
// where the manager would expand a variable.
std::string quotedWord(const std::string& s, bool doubleDollar) {
    std::string out = "\"";
    for (const char ch : noSpecifiers(s)) {
        if (ch == '\\' || ch == '"') out += '\\';
        out += ch;
        if (ch == '$' && doubleDollar) out += '$';
    }
    return out + "\"";
}

// A user manager answers on its private socket.
bool userManagerRuns() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/') return false;
    struct stat st {};
    return stat((std::string(runtime) + "/systemd/private").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

constexpr int kTimedOut = -2;
// How long one systemctl or loginctl may take: a manager that takes the
// connection and never answers costs this, not the bus's own time-out.
constexpr int kProgramMs = 5000;
const std::string kProgramWait = "5 s";

// A command by its words, no shell, its output where ours goes; its exit
// code, -1 when it could not run, kTimedOut when it was ended after kProgramMs.
int runProgram(const std::vector<std::string>& words, bool quiet = false) {
    std::vector<char*> argv;
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (quiet) {
            const int null = open("/dev/null", O_WRONLY);
            if (null >= 0) {
                dup2(null, 1);
                dup2(null, 2);
            }
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    for (int waited = 0;; waited += 10) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0 && errno != EINTR) return -1;
        if (waited >= kProgramMs) {
            kill(child, SIGKILL);
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            return kTimedOut;
        }
        usleep(10 * 1000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int systemctl(const std::vector<std::string>& args, bool quiet = false) {
    std::vector<std::string> words = {"systemctl", "--user", "--no-ask-password"};
    words.insert(words.end(), args.begin(), args.end());
    return runProgram(words, quiet);
}

std::string userName() {
    const passwd* pw = getpwuid(getuid());
    return pw != nullptr && pw->pw_name != nullptr ? pw->pw_name : "";
}

// Lingering: the user's manager, and with it PipeWire and the page, starts at
// boot without a login.
std::string askLingering() {
    const std::string user = userName();
    if (user.empty() || hasControl(user)) return "lingering is not known for this user id; turn it on with sudo loginctl enable-linger";
    struct stat st {};
    if (stat(("/var/lib/systemd/linger/" + user).c_str(), &st) == 0) return "lingering is on for " + user;
    // loginctl needs logind, which runs only where systemd booted the machine,
    // and changes the machine for good: asked only from the user's own
    // session (its manager answers in our runtime folder), never from a
    // command that runs outside one (a test's private runtime folder).
    if (stat("/run/systemd/system", &st) == 0 && userManagerRuns() &&
        runProgram({"loginctl", "--no-ask-password", "enable-linger", user}, true) == 0)
        return "turned lingering on for " + user + " (its services start at boot, without a login)";
    return "lingering is off and could not be turned on here: run sudo loginctl enable-linger " + user +
           " so that the page starts at boot without a login";
}

void makeFolder(const std::string& path, std::vector<std::string>& created) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) return;
    const std::string parent = path.substr(0, path.rfind('/'));
    if (!parent.empty()) makeFolder(parent, created);
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        throw failure("cannot make the folder " + settings::quoted(path) + ": " + std::strerror(errno));
    created.push_back(path);
}

bool isLink(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Whether `link` is a symbolic link to `target`.
bool linksTo(const std::string& link, const std::string& target) {
    char buf[4096];
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf);
    return n > 0 && static_cast<size_t>(n) < sizeof buf && std::string(buf, static_cast<size_t>(n)) == target;
}

// The unit's link in default.target.wants, made beside its name and renamed
// over whatever is there (a link planted to elsewhere is replaced).
void makeWantsLink(const std::string& unit, const std::string& link) {
    if (linksTo(link, unit)) return;
    const std::string part = link + ".part-" + std::to_string(getpid());
    unlink(part.c_str());
    if (symlink(unit.c_str(), part.c_str()) != 0 || rename(part.c_str(), link.c_str()) != 0) {
        const int e = errno;
        unlink(part.c_str());
        throw failure("cannot make the link " + settings::quoted(link) + ": " + std::strerror(e));
    }
}

}  // namespace

std::string unitFolder() { return configHome() + "/systemd/user"; }
std::string unitName(const std::string& node) { return "gravemaw-mic-control-" + node + ".service"; }
std::string unitPath(const std::string& node) { return unitFolder() + "/" + unitName(node); }
std::string wantsLinkPath(const std::string& node) { return unitFolder() + "/default.target.wants/" + unitName(node); }

std::string unitCommandWord(const std::string& word) { return quotedWord(word, true); }
std::string unitPlainValue(const std::string& value) { return noSpecifiers(value); }

std::string unitText(const std::string& exe, const std::string& node, const std::string& description,
                     const ServiceSettings& s, const std::string& configHome, const std::string& stateHome) {
    // Each option and its value as one word: a lone ";" would end the command.
    std::vector<std::string> words = {exe, "control"};
    if (!s.web.empty()) words.push_back("--web=" + s.web);
    if (!s.osc.empty()) words.push_back("--osc=" + s.osc);
    for (const std::string& a : s.oscAllow) words.push_back("--osc-allow=" + a);
    // The monitor is a kept setting `control` reads from the record; the
    // word only when it is all the service is for.
    if (s.monitor && s.web.empty() && s.osc.empty() && !s.midi) words.push_back("--monitor");
    if (s.midi) words.push_back(s.midiSource.empty() ? std::string("--midi") : "--midi=" + s.midiSource);
    if (s.midi && s.midiChannel != "omni") words.push_back("--midi-channel=" + s.midiChannel);
    if (s.midi && !s.midiMap.empty()) words.push_back("--midi-map=" + s.midiMap);
    words.push_back("--name=" + description);
    std::string exec;
    for (const std::string& w : words) exec += (exec.empty() ? "" : " ") + unitCommandWord(w);
    const std::string serves = !s.web.empty() && !s.osc.empty() ? "control page and OSC"
                               : !s.web.empty()                 ? "control page"
                               : !s.osc.empty()                 ? "OSC control"
                               : s.midi                         ? "MIDI control"
                                                                : "monitor";
    return "# Written by gravemaw-mic install; gravemaw-mic uninstall removes it.\n"
           "[Unit]\n"
           "Description=" + unitPlainValue("Gravemaw " + serves + " for the microphone " + node) + "\n"
           "After=pipewire.service wireplumber.service\n"
           "Wants=pipewire.service wireplumber.service\n"
           // Stopped and restarted with PipeWire, whose daemon runs the microphone.
           "PartOf=pipewire.service\n"
           // Until PipeWire has made the microphone, the command ends at once: keep trying.
           "StartLimitIntervalSec=0\n"
           "\n"
           "[Service]\n"
           "Environment=" + quotedWord("XDG_CONFIG_HOME=" + configHome, false) + " " +
           quotedWord("XDG_STATE_HOME=" + stateHome, false) + "\n"
           "ExecStart=" + exec + "\n"
           // Its first lines carry the page's address with the secret: not into the journal.
           "StandardOutput=null\n"
           "Restart=on-failure\n"
           "RestartSec=3\n"
           "\n"
           "[Install]\n"
           "WantedBy=default.target\n";
}

bool installService(const std::string& exe, const std::string& node, const std::string& description,
                    const ServiceSettings& s, std::vector<std::string>& created, std::vector<std::string>& said) {
    const std::string unit = unitPath(node), link = wantsLinkPath(node);
    if (hasControl(unit) || hasControl(exe) || hasControl(configHome()) || hasControl(stateHome()))
        throw failure("the unit's folder or this program's path has control characters: " + settings::quoted(unit));
    makeFolder(unitFolder(), created);
    std::string error;
    if (!writeFileAtomic(unit, unitText(exe, node, description, s, configHome(), stateHome()), error)) throw failure(error);
    const std::string name = unitName(node);
    // Enabled by its link, made here whatever the manager does: what
    // `systemctl enable` makes for WantedBy=default.target.
    makeFolder(unitFolder() + "/default.target.wants", created);
    makeWantsLink(unit, link);
    if (userManagerRuns()) {
        int code = systemctl({"daemon-reload"});
        if (code == 0) code = systemctl({"restart", name});
        if (code == kTimedOut) {
            said.push_back("wrote " + name + " and enabled it by its link in default.target.wants; the systemd user manager "
                           "did not answer within " + kProgramWait + ", so it was not started (systemctl --user start " +
                           name + " starts it)");
            return false;
        }
        if (code != 0)
            throw failure("wrote " + unit + " and enabled it, but systemctl --user could not start it (journalctl --user -u " +
                          name + " says why)");
        said.push_back("enabled and started " + name);
    } else {
        said.push_back("no systemd user manager runs here, so " + name +
                       " was enabled by its link in default.target.wants and starts with the next one");
    }
    said.push_back(askLingering());
    return true;
}

void removeService(const std::string& node, std::vector<std::string>& said) {
    const std::string unit = unitPath(node), link = wantsLinkPath(node), name = unitName(node);
    const bool manager = userManagerRuns();
    const bool silent = manager && systemctl({"disable", "--now", name}, true) == kTimedOut;
    if (isLink(link) && unlink(link.c_str()) != 0)
        throw failure("cannot remove " + settings::quoted(link) + ": " + std::strerror(errno));
    if (unlink(unit.c_str()) != 0 && errno != ENOENT)
        throw failure("cannot remove " + settings::quoted(unit) + ": " + std::strerror(errno));
    if (manager && !silent) systemctl({"daemon-reload"}, true);
    if (silent)
        said.push_back("removed " + name + " and its link; the systemd user manager did not answer within " + kProgramWait +
                       ", so a running " + name + " was not stopped (systemctl --user stop " + name + " stops it)");
    else
        said.push_back(std::string(manager ? "stopped, disabled and removed " : "removed ") + name +
                       " (lingering stays as it is; loginctl disable-linger turns it off)");
}

std::string serviceState(const std::string& node) {
    struct stat st {};
    const std::string name = unitName(node);
    if (lstat(unitPath(node).c_str(), &st) != 0) return name + " is missing (gravemaw-mic install writes it anew)";
    std::string state = name;
    // Enabled: its link in default.target.wants leads to this unit.
    state += linksTo(wantsLinkPath(node), unitPath(node)) ? ", enabled" : ", not enabled";
    if (!userManagerRuns()) return state + ", not running (no systemd user manager runs here)";
    const int active = systemctl({"is-active", "--quiet", name}, true);
    return state + (active == 0          ? ", running"
                    : active == kTimedOut ? ", not known whether running (the systemd user manager did not answer within " +
                                                kProgramWait + ")"
                                          : ", not running");
}

}  // namespace mic
