#include "tools/mic/instances.h"

#include <cstdlib>
#include <set>

#include "tools/mic/default_input.h"
#include "tools/mic/filter_config.h"
#include "tools/settings/settings.h"

namespace mic {

std::vector<Instance> runningInstances(PipeWire& pw) {
    std::vector<Instance> out;
    const std::map<uint32_t, NodeEntry> nodes = pw.nodes();
    for (const auto& [id, n] : nodes) {
        if (n.mediaClass.rfind("Stream/Input", 0) != 0) continue;
        std::map<std::string, std::string> props;
        std::string error;
        if (!pw.nodeProps(id, props, error)) continue;
        const auto marker = props.find(kMarkerKey);
        if (marker == props.end()) continue;
        Instance i;
        i.capture = id;
        i.node = marker->second;
        i.description = marker->second;
        if (const auto t = props.find("target.object"); t != props.end()) i.target = t->second;
        if (const auto l = props.find("node.latency"); l != props.end()) i.latency = l->second;
        if (const auto c = props.find("client.id"); c != props.end())
            i.client = static_cast<uint32_t>(std::strtoul(c->second.c_str(), nullptr, 10));
        for (const auto& [oid, o] : nodes)
            if (o.name == i.node && !o.description.empty()) i.description = o.description;
        out.push_back(i);
    }
    return out;
}

bool sourceBesideGravemaw(PipeWire& pw, const std::string& self, std::string& source, std::string& said,
                          std::string& error) {
    source.clear();
    said = "the default source";
    const std::vector<Instance> all = runningInstances(pw);
    std::set<std::string> ours = {self};
    for (const Instance& i : all) ours.insert(i.node);
    Defaults d;
    std::string ignored;
    if (!readDefaults(pw, d, ignored) || d.effective.empty()) return true;
    const auto shown = [](const std::string& s) { return settings::quoted(s); };
    if (ours.count(d.effective) == 0) {
        said = "the default source " + shown(d.effective);
        return true;
    }
    const auto isRealSource = [&](const std::string& name) {
        if (ours.count(name) != 0) return false;
        for (const auto& [id, n] : pw.nodes())
            if (n.name == name && n.mediaClass.rfind("Audio/Source", 0) == 0) return true;
        return false;
    };
    // Behind the Gravemaw microphone that is the default: its own source.
    std::string at = d.effective;
    for (size_t hop = 0; hop <= all.size() && ours.count(at) != 0; ++hop) {
        std::string next;
        for (const Instance& i : all)
            if (i.node == at) next = i.target;
        if (next.empty()) break;
        at = next;
    }
    if (isRealSource(at)) source = at;
    for (const auto& [id, n] : pw.nodes()) {
        if (!source.empty()) break;
        if (isRealSource(n.name) && validName(n.name)) source = n.name;
    }
    if (source.empty()) {
        error = "the default source " + shown(d.effective) +
                " is a Gravemaw microphone and every other source is one too; name the one to take with --source";
        return false;
    }
    said = "the source " + shown(source) + " (the default source " + shown(d.effective) +
           " is a Gravemaw microphone: --source " + shown(d.effective) + " takes it)";
    return true;
}

}  // namespace mic
