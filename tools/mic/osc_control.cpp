#include "tools/mic/osc_control.h"

#include <arpa/inet.h>
#include <lo/lo_lowlevel.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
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
// Each sender (address and port) its own bucket; all senders that have not
// proven their address together one more, so that a stranger sending from
// many ports cannot flood the loop.
constexpr double kRatePerSecond = 200.0, kBurst = 400.0;
constexpr double kStrangersPerSecond = 400.0, kStrangersBurst = 800.0;
constexpr size_t kMaxSenders = 64;
constexpr const char* kPrefix = "/gravemaw/";

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

using Clock = std::chrono::steady_clock;

struct Bucket {
    double tokens, rate, burst;
    Clock::time_point refilled = Clock::now();
    Bucket(double r, double b) : tokens(b), rate(r), burst(b) {}
    bool take(Clock::time_point now) {
        tokens = std::min(burst, tokens + rate * std::chrono::duration<double>(now - refilled).count());
        refilled = now;
        if (tokens < 1.0) return false;
        tokens -= 1.0;
        return true;
    }
};

// One sender as the thread knows it: its bucket, and the key it was sent
// when it asked for feedback (0: none asked).
struct Sender {
    sockaddr_in address{};
    Bucket bucket{kRatePerSecond, kBurst};
    int32_t key = 0;
    Clock::time_point seen = Clock::now();
};

int32_t randomKey() {
    uint32_t v = 0;
    while (v < 2) {
        if (getrandom(&v, sizeof v, 0) != sizeof v) v = 0;
        v &= 0x7fffffffu;
    }
    return static_cast<int32_t>(v);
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
    Bucket strangers{kStrangersPerSecond, kStrangersBurst};
    std::vector<Sender> senders;  // the thread only; at most kMaxSenders

    std::mutex mutex;  // guards the three below
    Snapshot latest;
    bool fresh = false;
    std::vector<std::pair<sockaddr_in, std::string>> refusals;

    std::vector<sockaddr_in> peers;  // the thread only: who asked for feedback and proved its address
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

    bool isPeer(const sockaddr_in& a) const {
        for (const sockaddr_in& p : peers)
            if (sameAddress(p, a)) return true;
        return false;
    }

    // A refusal is feedback too: only to who asked for it.
    void refuse(const sockaddr_in& to, const std::string& why) {
        if (!isPeer(to)) return;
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

    void subscribe(const sockaddr_in& from) {
        unsubscribe(from);
        if (peers.size() >= OscControl::kMaxPeers) peers.erase(peers.begin());
        peers.push_back(from);
    }

    void unsubscribe(const sockaddr_in& from) {
        for (size_t i = 0; i < peers.size(); ++i)
            if (sameAddress(peers[i], from)) {
                peers.erase(peers.begin() + static_cast<long>(i));
                return;
            }
    }

    // The sender's entry; a new one takes the place of the one heard from
    // longest ago.
    Sender& sender(const sockaddr_in& from, Clock::time_point now) {
        Sender* oldest = nullptr;
        for (Sender& s : senders) {
            if (sameAddress(s.address, from)) {
                s.seen = now;
                return s;
            }
            if (oldest == nullptr || s.seen < oldest->seen) oldest = &s;
        }
        if (senders.size() < kMaxSenders) {
            senders.emplace_back();
            oldest = &senders.back();
        }
        *oldest = Sender{};
        oldest->address = from;
        oldest->seen = now;
        return *oldest;
    }

    // /gravemaw/feedback: asked without an argument, it is answered with a
    // key, in one datagram no larger than a few bytes more than the request;
    // sent back with that key (so the sender's address is its own, not a
    // forged one), the sender gets the state now and after every change;
    // with 0 it stops.
    void feedbackRequest(Sender& s, const std::string& types, lo_arg** argv) {
        if (types.empty()) {
            s.key = randomKey();
            lo_message m = lo_message_new();
            lo_message_add_int32(m, s.key);
            send(s.address, m, std::string(kPrefix) + "feedback/key");
        } else if (types == "i" && argv[0]->i == 0) {
            unsubscribe(s.address);
        } else if (types == "i" && s.key != 0 && argv[0]->i == s.key) {
            s.key = 0;
            subscribe(s.address);
            std::lock_guard<std::mutex> lock(mutex);
            if (havePublished) feedback(s.address, latest);
        }
    }

    // One datagram; anything that is not a well-formed message we know is dropped.
    void datagram(unsigned char* data, size_t size, const sockaddr_in& from) {
        if (!allowed.empty()) {
            bool ok = false;
            for (const in_addr_t a : allowed) ok = ok || a == from.sin_addr.s_addr;
            if (!ok) return;
        }
        // Junk costs nothing and spends nobody's budget: a message of ours
        // starts with our prefix, and liblo checks the rest before anything
        // is counted or answered.
        if (size < std::strlen(kPrefix) || std::memcmp(data, kPrefix, std::strlen(kPrefix)) != 0) return;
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
        bool feedbackAsked = false;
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
            } else if (rest == "feedback" && (types.empty() || types == "i")) {
                feedbackAsked = true;
            } else if (word(rest) && !settings::iequals(rest, "preset") && !settings::iequals(rest, "voice") &&
                       numberArg(v)) {
                // A switch or a list by its step: a control surface sends 0.0 and 1.0.
                const settings::ParamDesc* p = settings::findParam(cat.params(), rest);
                text = rest + "=" + (p != nullptr && p->stepped() ? std::to_string(std::lround(v)) : number(v));
            }
        }
        if (text.find_first_of("\r\n") != std::string::npos) text.clear();
        if (text.empty() && !state && !feedbackAsked) {
            lo_message_free(m);
            return;
        }
        // Only now a message we know: it spends its sender's budget, and a
        // sender that has not proven its address the strangers' one too.
        const auto now = Clock::now();
        Sender& s = sender(from, now);
        const bool peer = isPeer(from);
        if (!s.bucket.take(now) || (!peer && !strangers.take(now))) {
            lo_message_free(m);
            return;
        }
        if (feedbackAsked) feedbackRequest(s, types, argv);
        lo_message_free(m);
        if (feedbackAsked) return;
        if (state) {
            std::lock_guard<std::mutex> lock(mutex);
            if (peer && havePublished) feedback(from, latest);
            return;
        }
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
