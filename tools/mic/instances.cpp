#include "tools/mic/instances.h"

#include <cstdlib>

#include "tools/mic/filter_config.h"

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

}  // namespace mic
