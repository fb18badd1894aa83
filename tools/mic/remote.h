// What the control page and the OSC listener share with the microphone's
// loop, and nothing more: a snapshot of the settings to show, a queue of
// requests in the words `gravemaw-mic set` takes ("voice=7"), and the rule
// that turns one request into parameter changes. The page and OSC run on
// threads of their own; the loop takes their requests when the queue's
// descriptor wakes it and publishes a new snapshot after every change it
// hears of, from any side. Neither thread ever touches PipeWire or the audio.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tools/mic/gate_choice.h"
#include "tools/mic/set_changes.h"
#include "tools/settings/settings.h"

namespace mic {

// A switch or level a microphone may have beside the plug-in's parameters
// (the monitor, the gate): shown only when the microphone has it.
struct ExtraControl {
    std::string id, name;  // "monitor", "Monitor"
    bool on = false;
    std::string text;      // what it shows beside the switch ("-45 dBFS"), may be empty
};

struct Snapshot {
    std::vector<float> plain;          // every parameter, in plain units
    std::vector<ExtraControl> extras;  // only those this microphone has
};

// Which microphone the controls drive, as the page shows it.
struct MicInfo {
    std::string name, node, source;
    std::string latency;  // what it asks PipeWire for, in words ("Latency 256 frames (5.3 ms)")
};

struct Request {
    std::string text;  // "NAME=VALUE"
    // Called on the loop with the one-line reason when the request is refused.
    std::function<void(const std::string&)> refused;
};

// Requests from any thread to the loop. Bounded: when the loop has fallen
// behind, a new request is refused at once rather than queued.
class RequestQueue {
public:
    static constexpr size_t kMaxWaiting = 256;
    RequestQueue();
    ~RequestQueue();
    RequestQueue(const RequestQueue&) = delete;
    RequestQueue& operator=(const RequestQueue&) = delete;

    bool ok() const { return fd_ >= 0; }
    // Readable while requests wait (an eventfd).
    int fd() const { return fd_; }
    // Any thread; false (and `refused` not called) when the queue is full.
    bool post(Request r);
    // The loop: everything waiting, oldest first.
    std::vector<Request> take();

private:
    int fd_ = -1;
    std::mutex mutex_;
    std::deque<Request> waiting_;
};

// What one request changes: `params` the plug-in's parameters that get a
// new value, as (index, plain value); the monitor; the gate's text as given.
struct Resolved {
    std::vector<std::pair<int32_t, float>> params;
    MonitorChange monitor = MonitorChange::None;
    MonitorChange match = MonitorChange::None;  // level-matched voices
    bool gateGiven = false;
    std::string gate;
};

// One request as `gravemaw-mic set` takes a NAME=VALUE ("voice=7",
// "voice=next", "possession=+5", "rasp=toggle", "monitor=on", "gate=-45"),
// or "preset=NAME": the same names, values and messages. `current` is what
// the microphone has now.
bool resolveRequest(const settings::Catalogue& cat, const std::string& text, const std::vector<float>& current,
                    Resolved& out, std::string& error);
// gate=VALUE from a page or a control surface: on (at the threshold it had),
// off, toggle, or a threshold in dBFS as --gate takes it.
bool gateRequest(const std::string& value, GateChoice& gate, std::string& error);

// The monitor and the gate as the page and OSC show them.
ExtraControl monitorControl(bool on);
ExtraControl gateControl(const GateChoice& gate);

// `s` as a JSON string literal, quotes included; control characters and
// everything outside ASCII escaped, invalid UTF-8 as U+FFFD.
std::string jsonString(const std::string& s);

}  // namespace mic
