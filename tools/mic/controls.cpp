#include "tools/mic/controls.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <CLI/CLI.hpp>

#include "tools/mic/control_page.h"
#include "tools/mic/osc_control.h"
#include "tools/mic/pairing.h"

namespace mic {

const char* const kRemoteHelp =
    "Control page (--web [ADDR:]PORT): the voices, sliders, switches and presets in a browser. On 127.0.0.1\n"
    "(the default) anyone on this machine may use it; on any other address only with the pairing secret,\n"
    "made once and kept in ~/.local/state/gravemaw-mic/NODE.web-secret (or read from --web-secret FILE, mode 600);\n"
    "the address to open, with the secret, is printed at the start, also as a QR code. Not for the internet.\n\n"
    "OSC (--osc [ADDR:]PORT, UDP): /gravemaw/voice i|s, /gravemaw/voice/next, /gravemaw/voice/prev,\n"
    "/gravemaw/PARAMETER f (possession, mix, throat, horde, crypt, output 0..100; rasp, bypass 0|1),\n"
    "/gravemaw/monitor i, /gravemaw/gate i|f (0 off, 1 on, or a threshold in dBFS), /gravemaw/match i\n"
    "(level-matched voices, 0 off, 1 on), /gravemaw/preset s,\n"
    "/gravemaw/state. Feedback, for a sender that asks with /gravemaw/feedback and sends back the key it\n"
    "gets (/gravemaw/feedback i KEY): /gravemaw/voice i, /gravemaw/voice/name s, /gravemaw/PARAMETER f and\n"
    "/gravemaw/PARAMETER/text s after every change, /gravemaw/error s on a refusal. OSC has no secret: on\n"
    "127.0.0.1 every user of this machine may send it, even beside a page the secret guards.";

void addRemoteOptions(CLI::App& app, RemoteOptions& o) {
    app.add_option("--web", o.web, "Serve the control page and its WebSocket (127.0.0.1 unless an address is given)")
        ->type_name("[ADDR:]PORT");
    app.add_option("--web-secret", o.webSecretFile, "Read the page's pairing secret from this file")->type_name("FILE");
    app.add_option("--osc", o.osc, "Take OSC messages over UDP (127.0.0.1 unless an address is given)")
        ->type_name("[ADDR:]PORT");
    app.add_option("--osc-allow", o.oscAllow, "With --osc on another address: a sender that may control (repeatable)")
        ->allow_extra_args(false)
        ->type_name("IPV4");
}

std::string lanAddress() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return "";
    std::string found;
    for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        const in_addr a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
        if ((ntohl(a.s_addr) >> 24) == 127) continue;
        char buf[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &a, buf, sizeof buf) != nullptr) found = buf;
    }
    freeifaddrs(list);
    return found;
}

namespace {

// Whether a TCP socket can listen there now (the port free, the address this
// machine's), with the reason when not: asked before anything is made for it.
bool canListen(const std::string& address, int port, std::string& error) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    const bool ok = fd >= 0 && inet_pton(AF_INET, address.c_str(), &a.sin_addr) == 1 &&
                    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
                    bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0;
    const int e = errno;
    if (fd >= 0) close(fd);
    if (!ok)
        error = "the control page cannot listen on " + address + ":" + std::to_string(port) + ": " +
                (e == EADDRNOTAVAIL ? std::string("not an address of this machine") : std::strerror(e));
    return ok;
}

}  // namespace

bool RemoteControls::check(const RemoteOptions& o, std::string& error) {
    std::string address;
    int port = 0;
    if (!o.web.empty() && !parseListen(o.web, "--web", address, port, error)) return false;
    if (!o.osc.empty() && !parseListen(o.osc, "--osc", address, port, error)) return false;
    if (!o.webSecretFile.empty() && o.web.empty()) {
        error = "--web-secret goes with --web";
        return false;
    }
    if (!o.oscAllow.empty() && o.osc.empty()) {
        error = "--osc-allow goes with --osc";
        return false;
    }
    std::string secret;
    return o.webSecretFile.empty() || readSecretFile(o.webSecretFile, secret, error);
}

std::unique_ptr<RemoteControls> RemoteControls::start(const RemoteOptions& o, const settings::Catalogue& cat,
                                                      const MicInfo& mic, std::vector<std::string>& banner,
                                                      std::string& error) {
    std::unique_ptr<RemoteControls> r(new RemoteControls);
    if (!r->queue_.ok()) {
        error = "cannot make the controls' queue";
        return nullptr;
    }
    if (!o.web.empty()) {
        PageOptions po;
        if (!parseListen(o.web, "--web", po.address, po.port, error) || !canListen(po.address, po.port, error))
            return nullptr;
        std::string kept;
        if (!o.webSecretFile.empty()) {
            if (!readSecretFile(o.webSecretFile, po.secret, error)) return nullptr;
        } else if (!isLocalhost(po.address)) {
            kept = secretPath(mic.node);
            bool made = false;
            if (!keptSecret(kept, po.secret, made, error)) return nullptr;
            kept = (made ? "a new pairing secret, kept in " : "the pairing secret kept in ") + kept;
        }
        r->page_ = ControlPage::start(po, cat, mic, r->queue_, error);
        if (r->page_ == nullptr) return nullptr;
        std::string host = po.address;
        if (host == "0.0.0.0") {
            const std::string lan = lanAddress();
            host = lan.empty() ? "127.0.0.1" : lan;
        }
        const std::string url =
            "http://" + host + ":" + std::to_string(po.port) + "/" + (po.secret.empty() ? "" : "?k=" + po.secret);
        banner.push_back("Control page: " + url + (kept.empty() ? "" : "  (" + kept + ")"));
        if (!po.secret.empty())
            for (const std::string& line : qrLines(url)) banner.push_back(line);
    }
    if (!o.osc.empty()) {
        OscOptions oo;
        if (!parseListen(o.osc, "--osc", oo.address, oo.port, error)) return nullptr;
        oo.allowed = o.oscAllow;
        r->osc_ = OscControl::start(oo, cat, r->queue_, error);
        if (r->osc_ == nullptr) return nullptr;
        banner.push_back("OSC on UDP " + oo.address + ":" + std::to_string(oo.port) + " (/gravemaw/...; see --help)");
    }
    return r;
}

RemoteControls::~RemoteControls() {
    // The servers go first: they post into the queue.
    osc_.reset();
    page_.reset();
}

void RemoteControls::publish(const Snapshot& s) {
    if (page_ != nullptr) page_->publish(s);
    if (osc_ != nullptr) osc_->publish(s);
}

}  // namespace mic
