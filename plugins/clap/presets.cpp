// The preset discovery factory: one provider, which declares the five
// factory presets as living inside the plug-in (a location of the plug-in
// kind) and lists them by name, with their file-name form as the key that
// the effect's preset-load extension takes.
#include <cstdlib>
#include <cstring>
#include <new>

#include "clap/room.h"
#include "effect/factory_presets.h"

namespace clapway {
namespace {

const clap::PresetProviderDescriptor kProvider = {clap::kVersion, "example.hollowquill.gravemaw.presets",
                                                  "Gravemaw factory presets", "Hollowquill"};

// Plain C heap memory, as the plug-in's.
struct Provider {
    clap::PresetProvider record;
    const clap::PresetIndexer* indexer;
};

const clap::PresetIndexer* indexerOf(const clap::PresetProvider* p) {
    return p != nullptr ? static_cast<const Provider*>(p->providerData)->indexer : nullptr;
}

bool providerInit(const clap::PresetProvider* p) {
    const clap::PresetIndexer* indexer = indexerOf(p);
    if (indexer == nullptr || indexer->declareLocation == nullptr) return false;
    const clap::PresetLocation location = {clap::kPresetIsFactoryContent, "Gravemaw factory presets",
                                           clap::kPresetLocationPlugin, nullptr};
    return indexer->declareLocation(indexer, &location);
}

void providerDestroy(const clap::PresetProvider* p) {
    if (p != nullptr) std::free(p->providerData);
}

bool providerMetadata(const clap::PresetProvider* p, uint32_t kind, const char*,
                      const clap::PresetMetadataReceiver* receiver) {
    if (p == nullptr || kind != clap::kPresetLocationPlugin || receiver == nullptr || receiver->beginPreset == nullptr)
        return false;
    const clap::UniversalPluginId plugin = {"clap", descriptorAt(0)->id};
    for (size_t k = 0; k < gravemaw::kNumFactoryPresets; ++k) {
        const gravemaw::FactoryPreset& preset = gravemaw::kFactoryPresets[k];
        if (!receiver->beginPreset(receiver, preset.name, preset.slug)) break;
        if (receiver->addPluginId != nullptr) receiver->addPluginId(receiver, &plugin);
        if (receiver->setFlags != nullptr) receiver->setFlags(receiver, clap::kPresetIsFactoryContent);
        if (receiver->addCreator != nullptr) receiver->addCreator(receiver, kProvider.vendor);
    }
    return true;
}

const void* providerExtension(const clap::PresetProvider*, const char*) { return nullptr; }

uint32_t factoryCount(const clap::PresetDiscoveryFactory* f) { return f != nullptr ? 1 : 0; }

const clap::PresetProviderDescriptor* factoryDescriptor(const clap::PresetDiscoveryFactory* f, uint32_t index) {
    return f != nullptr && index == 0 ? &kProvider : nullptr;
}

const clap::PresetProvider* factoryCreate(const clap::PresetDiscoveryFactory* f, const clap::PresetIndexer* indexer,
                                          const char* id) {
    if (f == nullptr || indexer == nullptr || id == nullptr || std::strcmp(id, kProvider.id) != 0) return nullptr;
    auto* p = static_cast<Provider*>(std::calloc(1, sizeof(Provider)));
    if (p == nullptr) return nullptr;
    p->indexer = indexer;
    p->record = {&kProvider, p, providerInit, providerDestroy, providerMetadata, providerExtension};
    return &p->record;
}

const clap::PresetDiscoveryFactory kFactory = {factoryCount, factoryDescriptor, factoryCreate};

}  // namespace

const clap::PresetDiscoveryFactory* presetDiscoveryFactory() { return &kFactory; }

}  // namespace clapway
