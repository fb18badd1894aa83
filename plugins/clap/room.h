// The CLAP way in: the two plug-ins the binary's factory offers and the
// plug-in record each instance hands its host.
#pragma once

#include <cstdint>

#include "clap/clap_abi.h"

namespace clapway {

// The plug-ins of the factory, in its order: Gravemaw, then the gate.
uint32_t pluginCount();
// Null past the end.
const clap::PluginDescriptor* descriptorAt(uint32_t index);
// A new instance's record for the plug-in with that id, or null (unknown id,
// no host, a host of another major version, memory run out).
const clap::Plugin* createPlugin(const clap::Host* host, const char* pluginId);

// The factory of the effect's factory presets (presets.cpp).
const clap::PresetDiscoveryFactory* presetDiscoveryFactory();

}  // namespace clapway
