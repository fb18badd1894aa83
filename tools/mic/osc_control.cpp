#include "tools/mic/osc_control.h"

#include <arpa/inet.h>
#include <lo/lo_lowlevel.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "framework/param_info.h"

namespace mic {

namespace {

constexpr size_t kMaxDatagram = 1536;
constexpr double kRatePerSecond = 200.0, kBurst = 400.0;
constexpr const char* kPrefix = "/gravemaw/";

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

std::string number(double v) {
    char buf[48];
    ovra::formatFixed(buf, sizeof buf, v, 4);
    return buf;
}

bool word(const std::string& s) {
    if (s.empty() || s.size() > 32) return false;
    for (const char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    return true;
}

}  // namespace

struct OscControl::Impl {
    OscOptions options;
    const settings::Catalogue& cat;
    RequestQueue& requests;
    std::vector<in_addr_t> allowed;
    int sock = -1, wakeFd = -1;
    std::thread thread;
    std::atomic<bool> stopping{false};
    double tokens = kBurst;
    std::chrono::steady_clock::time_point refilled = std::chrono::steady_clock::now();

    std::mutex mutex;  // guards the three below
    Snapshot latest;
    bool fresh = false;
    std::vector<std::pair<sockaddr_in, std::string>> refusals;

    std::vector<sockaddr_in> peers;  // the thread only
    bool havePublished = false;

    Impl(const OscOptions& o, const settings::Catalogue& c, RequestQueue& r) : options(o), cat(c), requests(r) {}
    ~Impl() {
        if (sock >= 0) close(sock);
        if (wakeFd >= 0) close(wakeFd);
    }

    void send(const sockaddr_in& to, lo_message m, const std::string& path) {
        size_t size = 0;
        void* data = lo_message_serialise(m, path.c_str(), nullptr, &size);
        if (data != nullptr) {
            (void)sendto(sock, data, size, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            free(data);
        }
        lo_message_free(m);
    }

    void feedback(const sockaddr_in& to, const Snapshot& s) {
        for (const settings::ParamDesc& p : cat.params()) {
            if (static_cast<size_t>(p.index) >= s.plain.size()) break;
            const float v = s.plain[static_cast<size_t>(p.index)];
            const std::string path = kPrefix + p.id;
            lo_message m = lo_message_new();
            if (&p == cat.voice()) {
                lo_message_add_int32(m, static_cast<int32_t>(std::lround(v)));
            } else {
                lo_message_add_float(m, v);
            }
            send(to, m, path);
            m = lo_message_new();
            lo_message_add_string(m, cat.display(p.index, v).c_str());
            send(to, m, path + (&p == cat.voice() ? "/name" : "/text"));
        }
        for (const ExtraControl& e : s.extras) {
            lo_message m = lo_message_new();
            lo_message_add_int32(m, e.on ? 1 : 0);
            send(to, m, kPrefix + e.id);
        }
    }

    void refuse(const sockaddr_in& to, const std::string& why) {
        lo_message m = lo_message_new();
        lo_message_add_string(m, why.c_str());
        send(to, m, std::string(kPrefix) + "error");
    }

    void post(const sockaddr_in& from, const std::string& text) {
        Request r;
        r.text = text;
        r.refused = [this, from](const std::string& why) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (refusals.size() < RequestQueue::kMaxWaiting) refusals.emplace_back(from, why);
            }
            const uint64_t one = 1;
            (void)!write(wakeFd, &one, sizeof one);
        };
        if (!requests.post(std::move(r))) refuse(from, "the microphone is busy; try again");
    }

    void remember(const sockaddr_in& from) {
        for (size_t i = 0; i < peers.size(); ++i)
            if (sameAddress(peers[i], from)) {
                peers.erase(peers.begin() + static_cast<long>(i));
                break;
            }
        if (peers.size() >= OscControl::kMaxPeers) peers.erase(peers.begin());
        peers.push_back(from);
    }

    // One datagram; anything that is not a well-formed message we know is dropped.
    void datagram(unsigned char* data, size_t size, const sockaddr_in& from) {
        if (!allowed.empty()) {
            bool ok = false;
            for (const in_addr_t a : allowed) ok = ok || a == from.sin_addr.s_addr;
            if (!ok) return;
        }
        const auto now = std::chrono::steady_clock::now();
        tokens = std::min(kBurst, tokens + kRatePerSecond * std::chrono::duration<double>(now - refilled).count());
        refilled = now;
        if (tokens < 1.0) return;
        tokens -= 1.0;
        int result = 0;
        lo_message m = lo_message_deserialise(data, size, &result);
        if (m == nullptr) return;  // also a bundle: not taken
        // The message checked out: its path is the string it starts with.
        const std::string path(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
        const std::string types = lo_message_get_types(m) != nullptr ? lo_message_get_types(m) : "";
        lo_arg** argv = lo_message_get_argv(m);
        std::string text;
        bool state = false;
        const auto numberArg = [&](double& v) {
            if (types == "i") v = argv[0]->i;
            else if (types == "f") v = argv[0]->f;
            else if (types == "d") v = argv[0]->d;
            else return false;
            return std::isfinite(v);
        };
        double v = 0.0;
        if (path.rfind(kPrefix, 0) == 0) {
            const std::string rest = path.substr(std::strlen(kPrefix));
            if (rest == "voice/next" || rest == "voice/prev") {
                // A button sends 1 when pressed and 0 when let go.
                if (types.empty() || (numberArg(v) && v != 0.0)) text = "voice=" + rest.substr(6);
            } else if (rest == "voice" && types == "s") {
                text = "voice=" + std::string(&argv[0]->s);
            } else if (rest == "voice" && numberArg(v)) {
                text = "voice=" + std::to_string(std::lround(v));
            } else if (rest == "preset" && types == "s") {
                text = "preset=" + std::string(&argv[0]->s);
            } else if (rest == "monitor" && numberArg(v)) {
                text = std::string("monitor=") + (v != 0.0 ? "on" : "off");
            } else if (rest == "match" && numberArg(v)) {
                text = std::string("match=") + (v != 0.0 ? "on" : "off");
            } else if (rest == "gate" && numberArg(v)) {
                // A switch sends 0 or 1; a threshold is a negative number of dBFS.
                text = "gate=" + (v == 0.0 ? std::string("off") : v == 1.0 ? std::string("on") : number(v));
            } else if (rest == "state" && types.empty()) {
                state = true;
            } else if (word(rest) && !settings::iequals(rest, "preset") && !settings::iequals(rest, "voice") &&
                       numberArg(v)) {
                // A switch or a list by its step: a control surface sends 0.0 and 1.0.
                const settings::ParamDesc* p = settings::findParam(cat.params(), rest);
                text = rest + "=" + (p != nullptr && p->stepped() ? std::to_string(std::lround(v)) : number(v));
            }
        }
        lo_message_free(m);
        if (text.empty() && !state) return;
        remember(from);
        if (state) {
            std::lock_guard<std::mutex> lock(mutex);
            if (havePublished) feedback(from, latest);
            return;
        }
        if (text.find_first_of("\r\n") != std::string::npos) return;
        post(from, text);
    }

    void run() {
        std::vector<unsigned char> buf(kMaxDatagram);
        while (!stopping.load()) {
            pollfd fds[2] = {{sock, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents & POLLIN) {
                uint64_t n;
                (void)!read(wakeFd, &n, sizeof n);
                Snapshot s;
                bool send = false;
                std::vector<std::pair<sockaddr_in, std::string>> mine;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    mine.swap(refusals);
                    if (fresh) {
                        s = latest;
                        fresh = false;
                        send = true;
                    }
                }
                for (const auto& [to, why] : mine) refuse(to, why);
                if (send)
                    for (const sockaddr_in& p : peers) feedback(p, s);
            }
            if (fds[0].revents & POLLIN) {
                // A burst at most per wake-up, so that feedback is not starved.
                for (int k = 0; k < 64; ++k) {
                    sockaddr_in from{};
                    socklen_t len = sizeof from;
                    const ssize_t n = recvfrom(sock, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC,
                                               reinterpret_cast<sockaddr*>(&from), &len);
                    if (n < 0) break;
                    if (static_cast<size_t>(n) > buf.size() || from.sin_family != AF_INET) continue;
                    datagram(buf.data(), static_cast<size_t>(n), from);
                }
            }
        }
    }
};

OscControl::OscControl(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<OscControl> OscControl::start(const OscOptions& options, const settings::Catalogue& cat,
                                              RequestQueue& requests, std::string& error) {
    auto impl = std::make_unique<Impl>(options, cat, requests);
    Impl& m = *impl;
    for (const std::string& a : options.allowed) {
        in_addr x{};
        if (inet_pton(AF_INET, a.c_str(), &x) != 1) {
            error = "--osc-allow needs IPv4 addresses, not " + settings::quoted(a);
            return nullptr;
        }
        m.allowed.push_back(x.s_addr);
    }
    if (options.address != "127.0.0.1" && m.allowed.empty()) {
        error = "OSC on " + options.address + " needs --osc-allow with the addresses that may send (OSC has no secret)";
        return nullptr;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(options.port));
    m.sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    m.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m.sock < 0 || m.wakeFd < 0 || inet_pton(AF_INET, options.address.c_str(), &addr.sin_addr) != 1 ||
        bind(m.sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        error = "OSC cannot listen on " + options.address + ":" + std::to_string(options.port) + ": " + std::strerror(errno);
        return nullptr;
    }
    m.thread = std::thread([&m] { m.run(); });
    return std::unique_ptr<OscControl>(new OscControl(std::move(impl)));
}

OscControl::~OscControl() {
    impl_->stopping = true;
    const uint64_t one = 1;
    (void)!write(impl_->wakeFd, &one, sizeof one);
    if (impl_->thread.joinable()) impl_->thread.join();
}

void OscControl::publish(const Snapshot& s) {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->latest = s;
        impl_->fresh = true;
        impl_->havePublished = true;
    }
    const uint64_t one = 1;
    (void)!write(impl_->wakeFd, &one, sizeof one);
}

}  // namespace mic
