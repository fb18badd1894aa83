#include "tools/mic/control_page.h"

#include <arpa/inet.h>
#include <libwebsockets.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "effect/factory_presets.h"
#include "framework/param_info.h"
#include "tools/mic/control_overlay_assets.h"
#include "tools/mic/control_page_assets.h"
#include "tools/mic/pairing.h"
#include "tools/settings/voice_notes.h"

namespace mic {

namespace {

constexpr double kRatePerSecond = 30.0;  // requests a page may send, on average
constexpr double kBurst = 60.0;          // and at once
constexpr size_t kChunk = 4096;          // page bytes per write
constexpr int kSendBuffer = 16 * 1024;   // a WebSocket's kernel send buffer
// What one page may send on its socket, in bytes, beside the count of its
// requests: the requests' own share at their largest (a frame's header
// included) and as much again. libwebsockets answers pings itself and tells
// nobody, so pings, and anything else it takes without a callback, are held
// to this budget by the kernel's count of the bytes received.
constexpr double kBytesPerRequest = 2.0 * (ControlPage::kMaxMessage + 14);
constexpr int kServeSeconds = 10;  // for the page to be written to a reader
// How long a connection may wait for its request before a newcomer of the
// same peer past its cap pushes it out.
constexpr auto kGrace = std::chrono::seconds(1);
constexpr lws_usec_t kSweepUs = 250 * LWS_US_PER_MS;  // how often the deadlines are looked at

std::string number(float v) {
    char buf[32];
    ovra::formatFixed(buf, sizeof buf, v, 3);
    std::string s = buf;
    while (s.find('.') != std::string::npos && (s.back() == '0' || s.back() == '.')) {
        const bool dot = s.back() == '.';
        s.pop_back();
        if (dot) break;
    }
    return s;
}

bool isPercent(const settings::ParamDesc& p) { return !p.stepped() && p.unit == "%"; }

std::string helloJson(const settings::Catalogue& cat, const MicInfo& mic) {
    std::string j = "{\"type\":\"hello\",\"mic\":{\"name\":" + jsonString(mic.name) + ",\"node\":" +
                    jsonString(mic.node) + ",\"source\":" + jsonString(mic.source) +
                    ",\"latency\":" + jsonString(mic.latency) + "},\"voices\":[";
    if (const settings::ParamDesc* vp = cat.voice(); vp != nullptr)
        for (size_t k = 0; k < vp->steps.size(); ++k)
            j += std::string(k ? "," : "") + "{\"name\":" + jsonString(vp->steps[k]) +
                 ",\"description\":" + jsonString(settings::voiceNote(vp->steps[k])) + "}";
    j += "],\"params\":[";
    bool first = true;
    for (const settings::ParamDesc& p : cat.params()) {
        const char* kind = &p == cat.voice() ? "voice" : isPercent(p) ? "percent" : p.steps.size() == 2 ? "switch" : "";
        if (*kind == '\0') continue;
        const ovra::ParamInfo& info = cat.info(p.index);
        j += std::string(first ? "" : ",") + "{\"id\":" + jsonString(p.id) + ",\"name\":" + jsonString(p.name) +
             ",\"unit\":" + jsonString(p.unit) + ",\"kind\":\"" + kind + "\",\"min\":" + number(info.minValue) +
             ",\"max\":" + number(info.maxValue) + "}";
        first = false;
    }
    j += "],\"presets\":[";
    for (size_t k = 0; k < gravemaw::kNumFactoryPresets; ++k)
        j += std::string(k ? "," : "") + "{\"slug\":" + jsonString(gravemaw::kFactoryPresets[k].slug) +
             ",\"name\":" + jsonString(gravemaw::kFactoryPresets[k].name) + "}";
    return j + "]}";
}

std::string stateJson(const settings::Catalogue& cat, const Snapshot& s) {
    std::string j = "{\"type\":\"state\",\"values\":{";
    bool first = true;
    for (const settings::ParamDesc& p : cat.params()) {
        if (static_cast<size_t>(p.index) >= s.plain.size()) break;
        const float v = s.plain[static_cast<size_t>(p.index)];
        j += std::string(first ? "" : ",") + jsonString(p.id) + ":{\"value\":" + number(v) +
             ",\"text\":" + jsonString(cat.display(p.index, v)) + "}";
        first = false;
    }
    j += "},\"extras\":[";
    for (size_t k = 0; k < s.extras.size(); ++k) {
        const ExtraControl& e = s.extras[k];
        j += std::string(k ? "," : "") + "{\"id\":" + jsonString(e.id) + ",\"name\":" + jsonString(e.name) +
             ",\"on\":" + (e.on ? "true" : "false") + ",\"text\":" + jsonString(e.text) + "}";
    }
    return j + "]}";
}

// The overlay's message: the voice's number and name, nothing else.
std::string overlayJson(const settings::Catalogue& cat, const Snapshot& s) {
    const settings::ParamDesc* vp = cat.voice();
    if (vp == nullptr || static_cast<size_t>(vp->index) >= s.plain.size() || vp->steps.empty()) return "{\"type\":\"none\"}";
    const float v = s.plain[static_cast<size_t>(vp->index)];
    const long last = static_cast<long>(vp->steps.size()) - 1;
    const long index = std::lround(v) < 0 ? 0 : std::lround(v) > last ? last : std::lround(v);
    return "{\"type\":\"voice\",\"index\":" + std::to_string(index) +
           ",\"name\":" + jsonString(vp->steps[static_cast<size_t>(index)]) + "}";
}

// One page's WebSocket, on the server's thread only.
struct Session {
    uint64_t id = 0;
    lws* wsi = nullptr;
    uint64_t sentVersion = 0;
    bool helloSent = false, waiting = false;
    bool overlay = false;  // the overlay's read-only socket: the voice alone, nothing taken
    std::string rx;
    std::vector<std::string> refusals;  // at most a few
    double tokens = kBurst;
    std::chrono::steady_clock::time_point refilled = std::chrono::steady_clock::now();
    double byteTokens = kBurst * kBytesPerRequest;  // the same budget in bytes received
    uint64_t bytesSeen = 0;                         // the kernel's count when last looked at
    std::chrono::steady_clock::time_point bytesRefilled = std::chrono::steady_clock::now();
};

// One TCP connection, from its accept to its end, on the server's thread only.
struct Connection {
    in_addr_t peer = 0;
    std::chrono::steady_clock::time_point accepted;
    bool answered = false;  // its request read whole: a response or a WebSocket follows
    bool session = false;   // an open WebSocket
    bool closing = false;   // asked to go
    std::chrono::steady_clock::time_point killed;  // when
};

// Each connection's data, the same for both protocols (a WebSocket that
// names no protocol stays on the first).
struct HttpData {
    size_t sent;
    bool serving, finished;
    Session* session;
    const unsigned char* page;  // what it serves; null: the control page
    size_t pageSize;
};
using WsData = HttpData;

}  // namespace

struct ControlPage::Impl {
    PageOptions options;
    const settings::Catalogue& cat;
    RequestQueue& requests;
    std::string hello;
    lws_context* context = nullptr;
    std::thread thread;
    std::atomic<bool> stopping{false};
    lws_protocols protocols[3]{};

    std::mutex mutex;  // guards the three below
    std::string state;
    std::string overlay;  // the voice alone, for the overlay, of the same version
    uint64_t version = 0;
    std::vector<std::pair<uint64_t, std::string>> refused;  // by session, from the loop

    std::vector<Session*> sessions;  // the server's thread only
    uint64_t nextId = 1;
    std::map<lws*, Connection> connections;  // the server's thread only
    struct Timer {
        lws_sorted_usec_list_t sul;  // first: the callback gets its address
        Impl* self;
    } sweepTimer{};

    Impl(const PageOptions& o, const settings::Catalogue& c, RequestQueue& r) : options(o), cat(c), requests(r) {}

    bool header(lws* wsi, lws_token_indexes token, std::string& out) {
        const int n = lws_hdr_total_length(wsi, token);
        if (n <= 0 || n > 255) return false;
        char buf[260];
        if (lws_hdr_copy(wsi, buf, sizeof buf, token) != n) return false;
        out.assign(buf, static_cast<size_t>(n));
        return true;
    }

    // A Host naming this machine's loopback at the page's port. A browser
    // leaves the default port out of Host (and of Origin).
    bool namesLoopback(const std::string& host) const {
        const std::string port = ":" + std::to_string(options.port);
        if (host == "127.0.0.1" + port || host == "localhost" + port) return true;
        return options.port == 80 && (host == "127.0.0.1" || host == "localhost");
    }

    // Whether this request may see anything: the secret, when there is one;
    // else a Host naming this machine's loopback. A WebSocket also needs the
    // page's own Origin.
    bool allowed(lws* wsi, bool websocket) {
        std::string host;
        if (!header(wsi, WSI_TOKEN_HOST, host)) return false;
        if (options.secret.empty()) {
            if (!namesLoopback(host)) return false;
        } else {
            char buf[300];
            const char* k = lws_get_urlarg_by_name(wsi, "k=", buf, sizeof buf);
            if (k == nullptr || !sameSecret(k, options.secret)) return false;
        }
        if (websocket) {
            std::string origin;
            if (!header(wsi, WSI_TOKEN_ORIGIN, origin) || origin != "http://" + host) return false;
        }
        return true;
    }

    // The overlay shows the voice and nothing else: whoever may use the
    // page may see it, and so may this machine without the secret (the
    // peer on loopback and the Host naming it, against DNS rebinding), so
    // that a stream program here needs no secret in its address even when
    // the page listens beyond 127.0.0.1. Its socket needs the page's Origin.
    bool overlayAllowed(lws* wsi, bool websocket) {
        if (allowed(wsi, websocket)) return true;
        char peer[64] = "";
        lws_get_peer_simple(wsi, peer, sizeof peer);
        std::string host;
        if (std::strncmp(peer, "127.", 4) != 0 || !header(wsi, WSI_TOKEN_HOST, host)) return false;
        if (!namesLoopback(host)) return false;
        std::string origin;
        return !websocket || (header(wsi, WSI_TOKEN_ORIGIN, origin) && origin == "http://" + host);
    }

    bool overlayPath(lws* wsi) {
        std::string uri;
        return header(wsi, WSI_TOKEN_GET_URI, uri) && uri == "/overlay/ws";
    }

    void want(Session* s) {
        lws_callback_on_writable(s->wsi);
        if (!s->waiting) {
            s->waiting = true;
            lws_set_timeout(s->wsi, PENDING_TIMEOUT_USER_OK, kSlowSeconds);
        }
    }

    static int close(lws* wsi, lws_close_status status, const char* why) {
        lws_close_reason(wsi, status, reinterpret_cast<unsigned char*>(const_cast<char*>(why)), std::strlen(why));
        return -1;
    }

    // A refusal ends its connection: nothing after it is read, so no body is
    // ever taken for a request of its own, and a stranger keeps nothing open.
    static int refuse(lws* wsi, unsigned int status) {
        lws_return_http_status(wsi, status, nullptr);
        return -1;
    }

    // The server takes no request body: one that has two lengths, or a length
    // beside a transfer coding, is framed two ways (request smuggling).
    static bool wellFramed(lws* wsi) {
        int lengths = 0;
        for (int f = 0; f < 8 && lws_hdr_fragment_length(wsi, WSI_TOKEN_HTTP_CONTENT_LENGTH, f) > 0; ++f) ++lengths;
        const bool coded = lws_hdr_total_length(wsi, WSI_TOKEN_HTTP_TRANSFER_ENCODING) > 0;
        return lengths <= 1 && !(coded && lws_hdr_total_length(wsi, WSI_TOKEN_HTTP_CONTENT_LENGTH) > 0);
    }

    // The request of a connection is read whole: its header deadline is met.
    void answered(lws* wsi) {
        const auto c = connections.find(wsi);
        if (c != connections.end()) c->second.answered = true;
    }

    int httpRequest(lws* wsi, HttpData* d, const char* uri) {
        answered(wsi);
        if (!wellFramed(wsi)) return refuse(wsi, HTTP_STATUS_BAD_REQUEST);
        const bool overlayPage = std::strcmp(uri, "/overlay") == 0;
        if (overlayPage ? !overlayAllowed(wsi, false) : !allowed(wsi, false)) return refuse(wsi, HTTP_STATUS_FORBIDDEN);
        const bool get = lws_hdr_total_length(wsi, WSI_TOKEN_GET_URI) > 0;
        if (!get || (std::strcmp(uri, "/") != 0 && !overlayPage))
            return refuse(wsi, get ? HTTP_STATUS_NOT_FOUND : HTTP_STATUS_METHOD_NOT_ALLOWED);
        unsigned char buf[LWS_PRE + 1024];
        unsigned char *start = buf + LWS_PRE, *p = start, *end = buf + sizeof buf - 1;
        d->page = overlayPage ? kOverlayPage : kControlPage;
        d->pageSize = overlayPage ? sizeof kOverlayPage : sizeof kControlPage;
        if (lws_add_http_common_headers(wsi, HTTP_STATUS_OK, "text/html; charset=utf-8", d->pageSize, &p, end))
            return 1;
        static const std::pair<const char*, const char*> extra[] = {
            {"cache-control:", "no-store"},
            {"connection:", "close"},
            {"content-security-policy:",
             "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'; "
             "img-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
            {"referrer-policy:", "no-referrer"},
            {"x-content-type-options:", "nosniff"},
            {"x-frame-options:", "DENY"}};
        for (const auto& [name, value] : extra)
            if (lws_add_http_header_by_name(wsi, reinterpret_cast<const unsigned char*>(name),
                                            reinterpret_cast<const unsigned char*>(value),
                                            static_cast<int>(std::strlen(value)), &p, end))
                return 1;
        if (lws_finalize_write_http_header(wsi, start, &p, end)) return 1;
        d->sent = 0;
        d->serving = true;
        lws_callback_on_writable(wsi);
        return 0;
    }

    int httpWrite(lws* wsi, HttpData* d) {
        if (d->finished) return -1;
        if (!d->serving) return 0;
        unsigned char buf[LWS_PRE + kChunk];
        const unsigned char* page = d->page != nullptr ? d->page : kControlPage;
        const size_t size = d->page != nullptr ? d->pageSize : sizeof kControlPage;
        const size_t left = size - d->sent, n = left < kChunk ? left : kChunk;
        std::memcpy(buf + LWS_PRE, page + d->sent, n);
        const bool last = n == left;
        if (lws_write(wsi, buf + LWS_PRE, n, last ? LWS_WRITE_HTTP_FINAL : LWS_WRITE_HTTP) != static_cast<int>(n))
            return 1;
        d->sent += n;
        if (!last) {
            lws_callback_on_writable(wsi);
            return 0;
        }
        d->serving = false;
        // One request per connection: the next one comes on a connection of
        // its own, with its own deadline for its header. Closed once what
        // the kernel did not take yet is out.
        d->finished = true;
        if (!lws_partial_buffered(wsi)) return -1;
        lws_callback_on_writable(wsi);
        return 0;
    }

    int receive(lws* wsi, Session* s, const void* in, size_t len) {
        if (s->overlay) return close(wsi, LWS_CLOSE_STATUS_POLICY_VIOLATION, "read only");
        if (lws_frame_is_binary(wsi)) return close(wsi, LWS_CLOSE_STATUS_UNACCEPTABLE_OPCODE, "text only");
        if (s->rx.size() + len > kMaxMessage) return close(wsi, LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE, "too long");
        s->rx.append(static_cast<const char*>(in), len);
        if (!lws_is_final_fragment(wsi) || lws_remaining_packet_payload(wsi) != 0) return 0;
        const auto now = std::chrono::steady_clock::now();
        s->tokens = std::min(kBurst, s->tokens + kRatePerSecond * std::chrono::duration<double>(now - s->refilled).count());
        s->refilled = now;
        if (s->tokens < 1.0 || !withinBytes(s)) return close(wsi, LWS_CLOSE_STATUS_POLICY_VIOLATION, "too many requests");
        s->tokens -= 1.0;
        std::string text;
        text.swap(s->rx);
        Request r;
        r.text = text;
        r.refused = [this, id = s->id](const std::string& why) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (refused.size() < RequestQueue::kMaxWaiting) refused.emplace_back(id, why);
            }
            lws_cancel_service(context);
        };
        if (!requests.post(std::move(r))) {
            s->refusals.push_back("the microphone is busy; try again");
            want(s);
        }
        return 0;
    }

    int writeSession(Session* s) {
        std::string msg;
        if (s->overlay) {
            std::lock_guard<std::mutex> lock(mutex);
            if (s->sentVersion != version) {
                msg = overlay;
                s->sentVersion = version;
            }
        } else if (!s->helloSent) {
            msg = hello;
            s->helloSent = true;
        } else if (!s->refusals.empty()) {
            msg = "{\"type\":\"refused\",\"message\":" + jsonString(s->refusals.front()) + "}";
            s->refusals.erase(s->refusals.begin());
        } else {
            std::lock_guard<std::mutex> lock(mutex);
            if (s->sentVersion != version) {
                msg = state;
                s->sentVersion = version;
            }
        }
        if (!msg.empty()) {
            std::vector<unsigned char> buf(LWS_PRE + msg.size());
            std::memcpy(buf.data() + LWS_PRE, msg.data(), msg.size());
            if (lws_write(s->wsi, buf.data() + LWS_PRE, msg.size(), LWS_WRITE_TEXT) < static_cast<int>(msg.size()))
                return -1;
        }
        bool more = !s->refusals.empty();
        {
            std::lock_guard<std::mutex> lock(mutex);
            more = more || s->sentVersion != version;
        }
        s->waiting = false;
        lws_set_timeout(s->wsi, NO_PENDING_TIMEOUT, 0);
        if (more) want(s);
        return 0;
    }

    void wake() {
        std::vector<std::pair<uint64_t, std::string>> mine;
        uint64_t v;
        {
            std::lock_guard<std::mutex> lock(mutex);
            mine.swap(refused);
            v = version;
        }
        for (auto& [id, why] : mine) {
            // Only to a page still open; a few at most, the newest kept.
            Session* s = nullptr;
            for (Session* x : sessions)
                if (x->id == id) s = x;
            if (s == nullptr) continue;
            if (s->refusals.size() >= 4) s->refusals.erase(s->refusals.begin());
            s->refusals.push_back(why);
            want(s);
        }
        for (Session* s : sessions)
            if (s->sentVersion != v && !s->waiting) want(s);
    }

    // Closed at the next turn of the loop; the sweep closes it at once if
    // libwebsockets has put a timeout of its own in place of that one.
    static void kill(lws* wsi, Connection& c) {
        if (c.closing) return;
        c.closing = true;
        c.killed = std::chrono::steady_clock::now();
        lws_set_timeout(wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
    }

    // A new connection. Each peer address may hold kMaxPerPeer connections
    // that are not an open page, all peers together kMaxConnections of any
    // kind. Past the first, the peer's oldest connection that has not sent
    // its whole request goes, if it has had kGrace for it (a burst of new
    // connections is let in: the total still holds); past the second, the
    // oldest such connection of the peer that holds most; only when there is
    // none, the new one. So a stranger's idle, slow or unfinished connections
    // make room for the owner's instead of keeping it out, and an open page
    // is never closed for a newcomer.
    void admit(lws* wsi) {
        const auto now = std::chrono::steady_clock::now();
        Connection c;
        c.accepted = now;
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (getpeername(lws_get_socket_fd(wsi), reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET)
            c.peer = a.sin_addr.s_addr;
        std::map<in_addr_t, size_t> held;
        size_t live = 0;
        for (const auto& [w, x] : connections) {
            if (x.closing) continue;
            ++live;
            if (!x.session) ++held[x.peer];
        }
        connections[wsi] = c;
        const auto oldestWaiting = [&](in_addr_t peer) {
            lws* oldest = nullptr;
            for (const auto& [w, x] : connections)
                if (w != wsi && !x.closing && !x.answered && !x.session && x.peer == peer &&
                    (oldest == nullptr || x.accepted < connections[oldest].accepted))
                    oldest = w;
            return oldest;
        };
        if (held[c.peer] >= static_cast<size_t>(ControlPage::kMaxPerPeer)) {
            lws* oldest = oldestWaiting(c.peer);
            if (oldest != nullptr && now - connections[oldest].accepted >= kGrace) {
                kill(oldest, connections[oldest]);
                return;
            }
        }
        if (live < static_cast<size_t>(ControlPage::kMaxConnections)) return;
        in_addr_t most = c.peer;
        for (const auto& [peer, n] : held)
            if (n > held[most]) most = peer;
        lws* oldest = oldestWaiting(most);
        kill(oldest != nullptr ? oldest : wsi, connections[oldest != nullptr ? oldest : wsi]);
    }

    // Whether a page keeps to its budget of bytes, pings and all: the
    // kernel's count of what the socket received since the last look.
    bool withinBytes(Session* s) {
        tcp_info info{};
        socklen_t len = sizeof info;
        if (getsockopt(lws_get_socket_fd(s->wsi), IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
            len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
            return true;
        const uint64_t got = info.tcpi_bytes_received - s->bytesSeen;
        s->bytesSeen = info.tcpi_bytes_received;
        const auto now = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(now - s->bytesRefilled).count();
        s->bytesRefilled = now;
        s->byteTokens = std::min(kBurst * kBytesPerRequest, s->byteTokens + kRatePerSecond * kBytesPerRequest * seconds) -
                        static_cast<double>(got);
        return s->byteTokens >= 0.0;
    }

    // Every quarter of a second: a connection that has not sent its whole
    // request within kHeaderSeconds of its accept (a CONNECT, a slow or an
    // idle one) goes, one whose response takes longer than kServeSeconds
    // too, and a page past its budget of bytes.
    void sweep() {
        const auto now = std::chrono::steady_clock::now();
        std::vector<lws*> stale;  // closed here, after the walk: a close takes it out of `connections`
        for (auto& [w, c] : connections) {
            if (c.closing && now - c.killed > std::chrono::milliseconds(300)) stale.push_back(w);
            if (c.closing || c.session) continue;
            const auto age = now - c.accepted;
            if ((!c.answered && age > std::chrono::seconds(ControlPage::kHeaderSeconds)) ||
                age > std::chrono::seconds(kServeSeconds))
                kill(w, c);
        }
        for (Session* s : sessions)
            if (!withinBytes(s))
                if (const auto c = connections.find(s->wsi); c != connections.end()) kill(s->wsi, c->second);
        for (lws* w : stale) lws_set_timeout(w, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_SYNC);
        lws_sul_schedule(context, 0, &sweepTimer.sul, &Impl::sweepEntry, kSweepUs);
    }

    static void sweepEntry(lws_sorted_usec_list_t* sul) { reinterpret_cast<Timer*>(sul)->self->sweep(); }

    int callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
        switch (reason) {
        case LWS_CALLBACK_HTTP:
            return httpRequest(wsi, static_cast<HttpData*>(user), static_cast<const char*>(in));
        case LWS_CALLBACK_HTTP_WRITEABLE:
            return httpWrite(wsi, static_cast<HttpData*>(user));
        case LWS_CALLBACK_HTTP_CONFIRM_UPGRADE: {
            answered(wsi);
            const bool ours = in != nullptr && settings::iequals(static_cast<const char*>(in), "websocket");
            std::string uri;
            const bool path = header(wsi, WSI_TOKEN_GET_URI, uri) && (uri == "/ws" || uri == "/overlay/ws");
            if (!wellFramed(wsi)) return refuse(wsi, HTTP_STATUS_BAD_REQUEST);
            if (uri == "/overlay/ws" ? !overlayAllowed(wsi, true) : !allowed(wsi, true))
                return refuse(wsi, HTTP_STATUS_FORBIDDEN);
            if (!ours || !path) return refuse(wsi, HTTP_STATUS_NOT_FOUND);
            if (sessions.size() >= static_cast<size_t>(kMaxClients)) return refuse(wsi, HTTP_STATUS_SERVICE_UNAVAILABLE);
            return 0;
        }
        case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION:
            return (overlayPath(wsi) ? overlayAllowed(wsi, true) : allowed(wsi, true)) &&
                           sessions.size() < static_cast<size_t>(kMaxClients)
                       ? 0
                       : 1;
        case LWS_CALLBACK_ESTABLISHED: {
            auto* d = static_cast<WsData*>(user);
            d->session = new Session;
            d->session->wsi = wsi;
            d->session->id = nextId++;
            d->session->overlay = overlayPath(wsi);
            // The kernel keeps a little for a page that does not read, not megabytes.
            const int bytes = kSendBuffer;
            setsockopt(lws_get_socket_fd(wsi), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
            withinBytes(d->session);  // counts from here: the handshake is not the page's traffic
            d->session->byteTokens = kBurst * kBytesPerRequest;
            sessions.push_back(d->session);
            if (const auto c = connections.find(wsi); c != connections.end()) c->second.session = true;
            want(d->session);
            return 0;
        }
        case LWS_CALLBACK_RECEIVE: {
            auto* d = static_cast<WsData*>(user);
            return d->session != nullptr ? receive(wsi, d->session, in, len) : -1;
        }
        case LWS_CALLBACK_SERVER_WRITEABLE: {
            auto* d = static_cast<WsData*>(user);
            return d->session != nullptr ? writeSession(d->session) : -1;
        }
        case LWS_CALLBACK_CLOSED: {
            auto* d = static_cast<WsData*>(user);
            if (d != nullptr && d->session != nullptr) {
                for (size_t i = 0; i < sessions.size(); ++i)
                    if (sessions[i] == d->session) sessions.erase(sessions.begin() + static_cast<long>(i));
                delete d->session;
                d->session = nullptr;
            }
            return 0;
        }
        case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
            wake();
            return 0;
        case LWS_CALLBACK_SERVER_NEW_CLIENT_INSTANTIATED:
            admit(wsi);
            return 0;
        case LWS_CALLBACK_WSI_DESTROY:
            connections.erase(wsi);
            return 0;
        default:
            return lws_callback_http_dummy(wsi, reason, user, in, len);
        }
    }

    static int entry(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
        lws_context* c = lws_get_context(wsi);
        auto* self = c != nullptr ? static_cast<Impl*>(lws_context_user(c)) : nullptr;
        return self != nullptr ? self->callback(wsi, reason, user, in, len) : 0;
    }
};

bool isLocalhost(const std::string& address) { return address == "127.0.0.1"; }

bool parseListen(const std::string& text, const char* option, std::string& address, int& port, std::string& error) {
    const size_t colon = text.rfind(':');
    address = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
    const std::string p = colon == std::string::npos ? text : text.substr(colon + 1);
    in_addr a{};
    port = 0;
    bool ok = !p.empty() && p.size() <= 5;
    for (const char c : p) ok = ok && c >= '0' && c <= '9';
    if (ok) port = std::stoi(p);
    if (!ok || port < 1 || port > 65535 || inet_pton(AF_INET, address.c_str(), &a) != 1) {
        error = std::string(option) + " needs [ADDRESS:]PORT with an IPv4 address and a port 1 to 65535, not " +
                settings::quoted(text);
        return false;
    }
    return true;
}

ControlPage::ControlPage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<ControlPage> ControlPage::start(const PageOptions& options, const settings::Catalogue& cat,
                                                const MicInfo& mic, RequestQueue& requests, std::string& error) {
    auto impl = std::make_unique<Impl>(options, cat, requests);
    Impl& m = *impl;
    if (options.secret.empty() && !isLocalhost(options.address)) {
        error = "the page on " + options.address + " needs a secret";
        return nullptr;
    }
    m.hello = helloJson(cat, mic);
    // Its own lines would repeat what the one message below says, and never
    // a line per client: silent.
    lws_set_log_level(0, nullptr);
    m.protocols[0] = {"http", &Impl::entry, sizeof(HttpData), 0, 0, nullptr, 0};
    m.protocols[1] = {"gravemaw", &Impl::entry, sizeof(WsData), kMaxMessage, 0, nullptr, 0};
    m.protocols[0].rx_buffer_size = kMaxMessage;
    lws_context_creation_info info{};
    info.port = options.port;
    info.iface = m.options.address.c_str();
    info.protocols = m.protocols;
    info.user = &m;
    info.gid = -1;
    info.uid = -1;
    info.options = LWS_SERVER_OPTION_VALIDATE_UTF8 | LWS_SERVER_OPTION_DISABLE_IPV6;
    info.timeout_secs = 10;
    info.timeout_secs_ah_idle = kHeaderSeconds;
    info.max_http_header_data = 2048;
    // A header table for every connection we keep, and descriptors well past
    // them: when libwebsockets runs out of either it stops taking new
    // connections, and the owner's would wait behind a stranger's.
    info.max_http_header_pool = kMaxConnections;
    info.fd_limit_per_thread = kMaxConnections + 128;
    info.count_threads = 1;
    m.context = lws_create_context(&info);
    if (m.context == nullptr) {
        error = "the control page cannot listen on " + options.address + ":" + std::to_string(options.port) +
                " (in use, or not an address of this machine)";
        return nullptr;
    }
    m.sweepTimer.self = &m;
    lws_sul_schedule(m.context, 0, &m.sweepTimer.sul, &Impl::sweepEntry, kSweepUs);
    m.thread = std::thread([&m] {
        while (!m.stopping.load()) lws_service(m.context, 0);
    });
    return std::unique_ptr<ControlPage>(new ControlPage(std::move(impl)));
}

ControlPage::~ControlPage() {
    impl_->stopping = true;
    lws_cancel_service(impl_->context);
    if (impl_->thread.joinable()) impl_->thread.join();
    lws_context_destroy(impl_->context);
    for (Session* s : impl_->sessions) delete s;
}

void ControlPage::publish(const Snapshot& s) {
    std::string j = stateJson(impl_->cat, s);
    std::string o = overlayJson(impl_->cat, s);
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->state.swap(j);
        impl_->overlay.swap(o);
        ++impl_->version;
    }
    lws_cancel_service(impl_->context);
}

}  // namespace mic
