#include "tools/mic/monitor.h"

#include <utility>
#include <vector>

#include "tools/settings/settings.h"

namespace mic {
namespace {

bool isSink(const NodeEntry& n) { return n.mediaClass == "Audio/Sink" || n.mediaClass == "Audio/Duplex"; }

std::vector<const PortEntry*> nodePorts(const PipeWire& pw, uint32_t node, bool output) {
    std::vector<const PortEntry*> out;
    for (const auto& [id, p] : pw.ports())
        if (p.node == node && p.output == output && !p.monitor) out.push_back(&p);
    return out;
}

std::string sinkList(const PipeWire& pw) {
    std::string s;
    for (const auto& [id, n] : pw.nodes())
        if (isSink(n)) s += (s.empty() ? "" : ", ") + settings::quoted(n.name);
    return s.empty() ? "it has none" : "the outputs are " + s;
}

}  // namespace

uint32_t micNodeId(const PipeWire& pw, const std::string& node) {
    for (const auto& [id, n] : pw.nodes())
        if (n.name == node && n.mediaClass.rfind("Audio/Source", 0) == 0) return id;
    return 0;
}

bool findMonitorSink(PipeWire& pw, const std::string& key, NodeEntry& out, std::string& error) {
    std::string name = key;
    if (name.empty()) {
        name = pw.defaultSink();
        if (name.empty()) {
            error = "PipeWire has no default output to monitor on; name one (--monitor SINK), " + sinkList(pw);
            return false;
        }
    }
    for (int pass = 0; pass < 3; ++pass) {
        for (const auto& [id, n] : pw.nodes()) {
            if (!isSink(n)) continue;
            const bool match = pass == 0   ? n.name == name
                               : pass == 1 ? !key.empty() && (n.serial == name || std::to_string(id) == name)
                                           : !key.empty() && settings::iequals(n.description, name);
            if (match) {
                out = n;
                return true;
            }
        }
    }
    error = (key.empty() ? "the default output " : "no output ") + settings::quoted(name) +
            (key.empty() ? " is not in PipeWire; " : " in PipeWire; ") + sinkList(pw);
    return false;
}

bool monitorOn(const PipeWire& pw, uint32_t micNode) {
    if (micNode == 0) return false;
    for (const auto& [id, l] : pw.links()) {
        if (l.outputNode != micNode) continue;
        const auto n = pw.nodes().find(l.inputNode);
        if (n != pw.nodes().end() && isSink(n->second)) return true;
    }
    return false;
}

bool startMonitor(PipeWire& pw, uint32_t micNode, const NodeEntry& sink, int timeoutMs, std::string& error) {
    pw.iterateUntil([&] { return nodePorts(pw, micNode, true).size() >= 2 && !nodePorts(pw, sink.id, false).empty(); },
                    timeoutMs);
    const std::vector<const PortEntry*> from = nodePorts(pw, micNode, true), to = nodePorts(pw, sink.id, false);
    if (from.empty() || to.empty()) {
        error = std::string(from.empty() ? "the microphone" : "the output " + settings::quoted(sink.name)) +
                " has no ports to link for the monitor";
        return false;
    }
    // A microphone fed from this output's monitor would hear itself for ever.
    const auto mic = pw.nodes().find(micNode);
    const std::string capture = mic != pw.nodes().end() ? mic->second.name + ".capture" : std::string();
    for (const auto& [id, l] : pw.links()) {
        const auto n = pw.nodes().find(l.inputNode);
        if (l.outputNode == sink.id && n != pw.nodes().end() && n->second.name == capture) {
            error = "the microphone takes its input from " + settings::quoted(sink.name) +
                    ": a monitor on it would feed the voice back into itself; name another output (--monitor SINK)";
            return false;
        }
    }
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    for (const PortEntry* in : to)
        for (const PortEntry* out : from)
            if (in->channel == out->channel || in->channel == "MONO") pairs.emplace_back(out->id, in->id);
    if (pairs.empty())  // channels the microphone has none of: in order
        for (size_t k = 0; k < to.size() && k < from.size(); ++k) pairs.emplace_back(from[k]->id, to[k]->id);
    for (const auto& [out, in] : pairs) {
        bool linked = false;
        for (const auto& [id, l] : pw.links()) linked = linked || (l.outputPort == out && l.inputPort == in);
        if (!linked && !pw.createLink(out, in, error)) return false;
    }
    // The links as globals, so that every view of the graph shows them.
    pw.iterateUntil([&] { return monitorOn(pw, micNode) || pw.broken(); }, timeoutMs);
    if (!monitorOn(pw, micNode)) {
        error = "PipeWire did not link the microphone to " + settings::quoted(sink.name);
        return false;
    }
    return true;
}

bool stopMonitor(PipeWire& pw, uint32_t micNode, std::string& error) {
    std::vector<uint32_t> gone;
    for (const auto& [id, l] : pw.links()) {
        if (l.outputNode != micNode) continue;
        const auto n = pw.nodes().find(l.inputNode);
        if (n != pw.nodes().end() && isSink(n->second)) gone.push_back(id);
    }
    for (const uint32_t id : gone) pw.destroyObject(id);
    if (!pw.roundtrip(error)) return false;
    return pw.iterateUntil([&] { return !monitorOn(pw, micNode) || pw.broken(); }, 3000);
}

MonitorKeeper::MonitorKeeper(PipeWire& pw, uint32_t micNode, std::string sinkKey)
    : pw_(pw), mic_(micNode), key_(std::move(sinkKey)) {
    pw_.defaultSink();  // watches the default output from here on
    wanted_ = on();
    sink_ = linkedSink();
}

uint32_t MonitorKeeper::linkedSink() const {
    for (const auto& [id, l] : pw_.links()) {
        if (l.outputNode != mic_) continue;
        const auto n = pw_.nodes().find(l.inputNode);
        if (n != pw_.nodes().end() && isSink(n->second)) return n->first;
    }
    return 0;
}

bool MonitorKeeper::turn(bool want, std::string& error) {
    if (!want) {
        wanted_ = false;
        return stopMonitor(pw_, mic_, error);
    }
    NodeEntry sink;
    if (!findMonitorSink(pw_, key_, sink, error) || !startMonitor(pw_, mic_, sink, 5000, error)) return false;
    wanted_ = true;
    sink_ = sink.id;
    return true;
}

bool MonitorKeeper::stale() {
    const uint32_t linked = linkedSink();
    if (linked != 0 && !wanted_) {  // switched on from outside
        wanted_ = true;
        sink_ = linked;
    }
    if (!wanted_) return false;
    if (linked == 0) {
        // Its links gone while the output is there: switched off from outside.
        if (pw_.nodes().count(sink_) != 0) {
            wanted_ = false;
            return false;
        }
        // The output gone: again once one to play to is there.
        NodeEntry sink;
        std::string error;
        return pw_.defaultsWatched() || !key_.empty() ? findMonitorSink(pw_, key_, sink, error) : false;
    }
    sink_ = linked;
    if (!key_.empty() || !pw_.defaultsWatched()) return false;
    const std::string now = pw_.defaultSink();
    return !now.empty() && now != pw_.nodes().at(linked).name;
}

bool MonitorKeeper::follow(std::string& error) {
    if (!stale()) return true;
    NodeEntry sink;
    bool ok = findMonitorSink(pw_, key_, sink, error);
    if (ok && linkedSink() != 0) ok = stopMonitor(pw_, mic_, error);
    ok = ok && startMonitor(pw_, mic_, sink, 5000, error);
    wanted_ = ok;
    if (ok) sink_ = sink.id;
    return ok;
}

}  // namespace mic
