// OSC over UDP for control surfaces (TouchOSC, Open Stage Control): liblo
// reads and writes the messages, on a thread of its own with its own socket.
//   /gravemaw/voice i|s          voice by index 0..11 or by name
//   /gravemaw/voice/next, /prev  one voice on, wrapping (a 0 argument, a
//                                button's release, does nothing)
//   /gravemaw/PARAMETER f|i      a parameter in the units the plug-in shows
//                                (possession 0..100, bypass 0|1, ...)
//   /gravemaw/monitor i          the monitor on (1) or off (0)
//   /gravemaw/gate i|f           the gate on (1) or off (0), or at a threshold (f, dBFS)
//   /gravemaw/preset s           a factory preset by name or slug
//   /gravemaw/state              the feedback below now (to a sender that has it)
//   /gravemaw/feedback [i KEY|0] feedback: asked without an argument, answered
//                                with /gravemaw/feedback/key i KEY; sent again
//                                with that KEY, the feedback starts; 0 stops it
// Feedback goes to the last few senders that asked for it with their key, now
// and after every change from any side: /gravemaw/voice i,
// /gravemaw/voice/name s, /gravemaw/PARAMETER f and /gravemaw/PARAMETER/text
// s; a refused request gets /gravemaw/error s. A sender that has not proven
// its address (a UDP source is forged at will) gets at most the key, one
// datagram about the size of its request: the microphone reflects nothing.
// Each sender (address and port) has a budget of its own, spent only by a
// message that checks out; junk is dropped before it costs anything.
// OSC has no secret: on an address other than 127.0.0.1 only the senders
// named with --osc-allow are heard; on 127.0.0.1 every user of this machine.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/mic/remote.h"
#include "tools/settings/settings.h"

namespace mic {

struct OscOptions {
    std::string address = "127.0.0.1";
    int port = 0;
    std::vector<std::string> allowed;  // IPv4 senders; empty: anyone who reaches the address
};

class OscControl {
public:
    static constexpr size_t kMaxPeers = 8;
    static std::unique_ptr<OscControl> start(const OscOptions& options, const settings::Catalogue& cat,
                                             RequestQueue& requests, std::string& error);
    ~OscControl();
    OscControl(const OscControl&) = delete;
    OscControl& operator=(const OscControl&) = delete;
    void publish(const Snapshot& s);

    struct Impl;

private:
    explicit OscControl(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace mic
