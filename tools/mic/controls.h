// The microphone's remote controls, the page and OSC, as the command line
// asks for them: their options, their start with the lines to print once,
// and the one queue their requests come through.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/mic/remote.h"
#include "tools/settings/settings.h"

namespace CLI {
class App;
}

namespace mic {

struct RemoteOptions {
    std::string web, webSecretFile, osc;
    std::vector<std::string> oscAllow;
    bool any() const { return !web.empty() || !osc.empty(); }
};

// --web, --web-secret, --osc, --osc-allow.
void addRemoteOptions(CLI::App& app, RemoteOptions& o);
// The address space and the page's rules for --help.
extern const char* const kRemoteHelp;
// The first IPv4 address of this machine that is not loopback, for a page
// listening on all of them; empty when it has none.
std::string lanAddress();

class ControlPage;
class OscControl;

class RemoteControls {
public:
    // Checks the options without starting anything (before the microphone).
    static bool check(const RemoteOptions& o, std::string& error);
    // `banner` gets the lines to print once (the addresses, the QR code).
    static std::unique_ptr<RemoteControls> start(const RemoteOptions& o, const settings::Catalogue& cat,
                                                 const MicInfo& mic, std::vector<std::string>& banner,
                                                 std::string& error);
    ~RemoteControls();
    int fd() const { return queue_.fd(); }
    std::vector<Request> take() { return queue_.take(); }
    // For other controls that speak in the same words (MIDI).
    RequestQueue& queue() { return queue_; }
    void publish(const Snapshot& s);

private:
    RemoteControls() = default;
    RequestQueue queue_;
    std::unique_ptr<ControlPage> page_;
    std::unique_ptr<OscControl> osc_;
};

}  // namespace mic
