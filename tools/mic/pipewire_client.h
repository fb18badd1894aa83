// The program's side of PipeWire: one context on this program's loop,
// connected to the daemon, with the registry's nodes; PipeWire modules loaded
// into the context (as PipeWire's own tools load them); and one node's
// controls read and set through its Props parameter, the same way any other
// client (pw-cli set-param, a desktop hotkey through `gravemaw-mic set`)
// changes them.
//
// Everything runs on the thread that calls the loop functions; the modules'
// audio runs on the context's data thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct pw_loop;

namespace mic {

struct NodeEntry {
    uint32_t id = 0;
    std::string name, description, mediaClass, serial;
};

struct PortEntry {
    uint32_t id = 0, node = 0;
    bool output = false, monitor = false;
    std::string name, channel;  // port.name, audio.channel
    std::string dsp, alias;     // format.dsp ("8 bit raw midi" for MIDI), port.alias
};

struct LinkEntry {
    uint32_t id = 0, outputNode = 0, outputPort = 0, inputNode = 0, inputPort = 0;
};

// Control values by their Props name ("gravemaw:voice").
using Controls = std::vector<std::pair<std::string, float>>;

class PipeWire {
public:
    PipeWire();
    ~PipeWire();
    PipeWire(const PipeWire&) = delete;
    PipeWire& operator=(const PipeWire&) = delete;

    // False with the reason when no daemon answers.
    bool connect(std::string& error);
    // Until the daemon has answered everything asked so far (the registry's
    // objects, a parameter change); false when the time is up or the
    // connection broke.
    bool roundtrip(std::string& error);

    const std::map<uint32_t, NodeEntry>& nodes() const;
    const std::map<uint32_t, PortEntry>& ports() const;
    const std::map<uint32_t, LinkEntry>& links() const;
    bool hasMetadata(const std::string& name) const;
    // The node.name of the default output the session manager keeps in the
    // "default" metadata; empty when it names none.
    // The first call binds the metadata (a round trip), from then on it
    // follows it; defaultsWatched() says whether that has happened.
    std::string defaultSink();
    bool defaultsWatched() const;

    // A link from an output port to an input port, owned by the daemon: it
    // stays after this program ends and goes when either port goes.
    bool createLink(uint32_t outputPort, uint32_t inputPort, std::string& error);
    // Asks the daemon to destroy a global object (a link).
    void destroyObject(uint32_t id);
    // All properties of a node (the registry shows only some).
    bool nodeProps(uint32_t id, std::map<std::string, std::string>& props, std::string& error);

    bool loadModule(const std::string& name, const std::string& args, std::string& error);
    // Destroys the loaded module and with it its nodes.
    void unloadModule();
    // True once the module went away by itself.
    bool moduleGone() const;

    // Watches a node's Props: `onChange` gets the controls whose name starts
    // with `prefix` each time the node reports them.
    bool watchControls(uint32_t id, const std::string& prefix, std::function<void(const Controls&)> onChange,
                       std::string& error);
    // Sets controls of the watched node; with `wait`, until the daemon has
    // taken the request (never from inside a callback of the loop).
    bool setControls(const Controls& values, std::string& error, bool wait = true);

    // Runs the loop until `done` holds (checked after every wake-up) or
    // `timeoutMs` passes (< 0: no limit); true when `done` held.
    bool iterateUntil(const std::function<bool()>& done, int timeoutMs);
    pw_loop* loop();
    // `f` runs on the loop when the signal arrives. The signal must be
    // blocked in every thread (block it before connecting).
    bool onSignal(int signal, std::function<void()> f);
    // `f` runs on the loop whenever `fd` has input, until stopInput().
    bool onInput(int fd, std::function<void()> f);
    void stopInput();
    // `f` runs on the loop whenever `fd` has input, for as long as this lives.
    bool onReadable(int fd, std::function<void()> f);
    // Set when the connection to the daemon broke.
    bool broken() const;
    const std::string& brokenReason() const;

    // ---- the daemon's other objects (for installed microphones and defaults)
    // A property of this program's client, seen by other clients; before connect().
    void setClientProperty(const std::string& key, const std::string& value);
    // The registry's modules by module.name, and one module's argument text.
    std::vector<uint32_t> modules(const std::string& name) const;
    bool moduleArguments(uint32_t id, std::string& args, std::string& error);
    // All properties of a client.
    bool clientProps(uint32_t id, std::map<std::string, std::string>& props, std::string& error);
    // Asks the daemon to destroy an object (a module unloads, a client is
    // disconnected); true once the object is gone.
    bool destroyObject(uint32_t id, std::string& error);
    // The global properties (subject 0) of a metadata object by metadata.name,
    // as key -> value; and one set (a null value removes it).
    bool readMetadata(const std::string& name, std::map<std::string, std::string>& values, std::string& error);
    bool setMetadata(const std::string& name, const std::string& key, const char* type, const char* value,
                     std::string& error);

    // The graph a node runs in, as PipeWire's profiler reports its cycles:
    // the quantum (frames per cycle) and rate of the driver that runs it.
    struct GraphClock {
        uint64_t quantum = 0;
        uint32_t rate = 0;
        std::string driver;  // the driver's node.name
        int32_t xruns = -1;  // the driver's cycles that did not finish in time since it started; -1: not told
    };
    // False when the daemon has no profiler, or when none of the cycles
    // reported within `timeoutMs` ran `node` (nothing records from it: it
    // is suspended), `error` saying which.
    bool graphClock(uint32_t node, int timeoutMs, GraphClock& out, std::string& error);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace mic
