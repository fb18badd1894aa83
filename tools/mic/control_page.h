// The control page: one HTML page and one WebSocket, served by
// libwebsockets on a thread of its own. The page shows the voices, the
// sliders, the switches and the presets; each page sends requests in the
// words of `gravemaw-mic set` and gets the microphone's whole state back
// after every change, from whatever side it came.
//
// Who may use it: on 127.0.0.1 anyone on this machine (the Host header must
// name 127.0.0.1 or localhost, against DNS rebinding); on any other address,
// and whenever a secret is given, only who has the pairing secret: it comes
// as the query argument k= of the page and of the WebSocket, is compared in
// constant time, and without it every request gets 403. A WebSocket's
// Origin must be the page's own. No cookie is ever set.
//
// Limits: kMaxClients pages at once (then 503), requests of at most
// kMaxMessage bytes, a rate per page that pings count against too; a page
// that sends more, sends binary or broken frames is closed alone. Each page
// has at most one state message on its way: a page that does not read keeps
// only the newest and is closed after kSlowSeconds. Every connection carries
// one request, which must arrive whole within kHeaderSeconds; a refusal
// closes it; a peer address holds at most kMaxPerPeer connections, and a
// newcomer pushes out the oldest unfinished one (see admit()), so that a
// stranger's connections never lock the owner's page out.
#pragma once

#include <memory>
#include <string>

#include "tools/mic/remote.h"
#include "tools/settings/settings.h"

namespace mic {

struct PageOptions {
    std::string address = "127.0.0.1";  // an IPv4 address to listen on
    int port = 0;
    std::string secret;  // empty: none asked (127.0.0.1 only)
};

// "[ADDR:]PORT" into the address and port; false with the message.
bool parseListen(const std::string& text, const char* option, std::string& address, int& port, std::string& error);
bool isLocalhost(const std::string& address);

class ControlPage {
public:
    static constexpr int kMaxClients = 64;
    static constexpr size_t kMaxMessage = 256;
    static constexpr int kSlowSeconds = 5;
    // TCP connections: all of them, and from one peer address.
    static constexpr int kMaxConnections = 192;
    static constexpr int kMaxPerPeer = 16;
    // For a connection's one request to arrive whole, from its accept.
    static constexpr int kHeaderSeconds = 5;

    // Listens and starts the thread; null with the reason when it cannot.
    static std::unique_ptr<ControlPage> start(const PageOptions& options, const settings::Catalogue& cat,
                                              const MicInfo& mic, RequestQueue& requests, std::string& error);
    ~ControlPage();
    ControlPage(const ControlPage&) = delete;
    ControlPage& operator=(const ControlPage&) = delete;

    // Any thread: the state every page shows from now on.
    void publish(const Snapshot& s);

    struct Impl;

private:
    explicit ControlPage(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace mic
