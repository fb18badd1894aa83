// The binary's one export, clap_entry, and the plug-in factory it hands out.
#include <cstring>

#include "clap/clap_abi.h"
#include "clap/room.h"

namespace {

// Nothing is shared between instances, so there is nothing to set up.
bool entryInit(const char*) { return true; }
void entryDeinit() {}

uint32_t factoryCount(const clap::PluginFactory* f) { return f != nullptr ? clapway::pluginCount() : 0; }

const clap::PluginDescriptor* factoryDescriptor(const clap::PluginFactory* f, uint32_t index) {
    return f != nullptr ? clapway::descriptorAt(index) : nullptr;
}

const clap::Plugin* factoryCreate(const clap::PluginFactory* f, const clap::Host* host, const char* id) {
    return f != nullptr ? clapway::createPlugin(host, id) : nullptr;
}

const clap::PluginFactory kFactory = {factoryCount, factoryDescriptor, factoryCreate};

// The plug-ins, and the presets that are inside the binary.
const void* entryFactory(const char* id) {
    if (id == nullptr) return nullptr;
    if (std::strcmp(id, clap::kPluginFactoryId) == 0) return &kFactory;
    if (std::strcmp(id, clap::kPresetDiscoveryFactoryId) == 0 || std::strcmp(id, clap::kPresetDiscoveryFactoryIdCompat) == 0)
        return clapway::presetDiscoveryFactory();
    return nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const clap::PluginEntry clap_entry = {
    clap::kVersion, entryInit, entryDeinit, entryFactory};
