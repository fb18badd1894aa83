// The default input, as WirePlumber keeps it in PipeWire's "default"
// metadata: `default.configured.audio.source` is the user's choice (what
// `wpctl set-default` and the desktop's picker set; WirePlumber stores it in
// its own state and restores it at every start), `default.audio.source` the
// source it picked from that choice and what is there now. Both hold
// {"name": "<node.name>"}.
#pragma once

#include <string>

#include "tools/mic/pipewire_client.h"

namespace mic {

constexpr const char* kConfiguredSourceKey = "default.configured.audio.source";
constexpr const char* kSourceKey = "default.audio.source";

struct Defaults {
    std::string configured;  // node names; empty when unset
    std::string effective;
};

// The node name in such a value, parsed with PipeWire's JSON reader; empty
// when it has none.
std::string defaultNodeName(const std::string& json);
std::string defaultValue(const std::string& node);

bool readDefaults(PipeWire& pw, Defaults& out, std::string& error);
// The user's default input; an empty name removes the choice.
bool setConfiguredSource(PipeWire& pw, const std::string& node, std::string& error);
// Gives the default input back to `previous` when it is still `node`.
bool restoreConfiguredSource(PipeWire& pw, const std::string& node, const std::string& previous, std::string& error);

// The default input for as long as a command runs: take() makes `node` the
// default, giveBack() (at the latest the destructor) restores the choice
// there was before, unless someone made another since.
class HeldDefault {
public:
    HeldDefault() = default;
    HeldDefault(const HeldDefault&) = delete;
    HeldDefault& operator=(const HeldDefault&) = delete;
    ~HeldDefault() { giveBack(); }
    bool take(PipeWire& pw, const std::string& node, const Defaults& before, std::string& error);
    void giveBack();

private:
    PipeWire* pw_ = nullptr;
    std::string node_, previous_;
};

}  // namespace mic
