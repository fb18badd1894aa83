// The project's own CLAP host, for the tests on every target (it runs under
// qemu against the ARM binaries): loads a .clap with dlopen, takes its entry
// and factory, and drives an instance as a CLAP host does, with the block's
// buffers, parameter events and state streams built from the same
// declarations the plug-in is written from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "clap/clap_abi.h"

namespace testhost {

class ClapLibrary {
public:
    explicit ClapLibrary(const std::string& path);
    ~ClapLibrary();
    ClapLibrary(const ClapLibrary&) = delete;
    ClapLibrary& operator=(const ClapLibrary&) = delete;
    bool ok() const { return factory_ != nullptr; }
    const std::string& error() const { return error_; }
    const clap::PluginEntry* entry() const { return entry_; }
    const clap::PluginFactory* factory() const { return factory_; }

private:
    void* handle_ = nullptr;
    const clap::PluginEntry* entry_ = nullptr;
    const clap::PluginFactory* factory_ = nullptr;
    bool initialised_ = false;
    std::string error_;
};

// The host record an instance is created with; what the plug-in asked of it
// is counted.
struct ClapHost {
    ClapHost();
    clap::Host record{};
    clap::HostParams params{};
    clap::HostPresetLoad presetLoad{};
    clap::Version version = clap::kVersion;
    int rescans = 0;
    uint32_t lastRescanFlags = 0;
    int presetsLoaded = 0;
    std::vector<std::string> presetErrors;
    std::vector<std::string> extensionsAsked;
};

// A parameter event at a frame of the block, in plain units.
clap::EventParamValue paramEvent(uint32_t time, clap::Id id, double value);

// The input event list of one block: the events in the order given (a
// header of any kind may be added as raw bytes).
class EventList {
public:
    EventList();
    void add(const clap::EventParamValue& e);
    void addRaw(const void* event, size_t size);
    const clap::InputEvents* list() const { return &list_; }
    size_t size() const { return offsets_.size(); }
    void clear();

private:
    static uint32_t sizeOf(const clap::InputEvents* list);
    static const clap::EventHeader* get(const clap::InputEvents* list, uint32_t index);
    std::vector<uint64_t> storage_;  // 8-byte aligned event records
    std::vector<size_t> offsets_;    // in bytes
    clap::InputEvents list_{};
};

// One instance, destroyed (deactivated first) with the object.
class ClapInstance {
public:
    ClapInstance(const ClapLibrary& lib, const char* pluginId, ClapHost* host = nullptr);
    ~ClapInstance();
    ClapInstance(const ClapInstance&) = delete;
    ClapInstance& operator=(const ClapInstance&) = delete;

    bool ok() const { return plugin_ != nullptr; }
    const clap::Plugin* plugin() const { return plugin_; }
    ClapHost& host() { return *host_; }
    template <typename T>
    const T* extension(const char* id) const {
        return static_cast<const T*>(plugin_->getExtension(plugin_, id));
    }
    const clap::PluginParams* params() const { return extension<clap::PluginParams>(clap::kExtParams); }
    const clap::PluginState* state() const { return extension<clap::PluginState>(clap::kExtState); }

    bool activate(double rate, uint32_t minFrames, uint32_t maxFrames);
    void deactivate();
    bool startProcessing() { return plugin_->startProcessing(plugin_); }
    void stopProcessing() { plugin_->stopProcessing(plugin_); }
    void reset() { plugin_->reset(plugin_); }

    // One block through the plug-in's process: stereo (or mono, inR null)
    // input, stereo output; null pointers are passed on as they are.
    clap::ProcessStatus process(float* inL, float* inR, float* outL, float* outR, uint32_t frames,
                                const EventList* events = nullptr, const clap::EventTransport* transport = nullptr);
    clap::ProcessStatus processRecord(const clap::Process& p) { return plugin_->process(plugin_, &p); }

    // Parameters by id, in plain units.
    double value(clap::Id id) const;
    void setValue(clap::Id id, double plain);  // through params.flush
    // The state through an output stream, or empty when save refused.
    std::vector<uint8_t> saveState() const;
    // Load through an input stream that hands out at most `piece` bytes a
    // read, and fails at byte `failAt` (SIZE_MAX: never).
    bool loadState(const std::vector<uint8_t>& bytes, size_t piece = 4096, size_t failAt = SIZE_MAX) const;

private:
    ClapHost ownHost_;
    ClapHost* host_;
    const clap::Plugin* plugin_ = nullptr;
    bool active_ = false;
};

// What the binary's preset discovery factory tells an indexer: its
// providers, the locations they declare and the presets they list there.
struct DiscoveredPreset {
    std::string provider, name, loadKey;
    uint32_t locationKind = 0;
    bool locationIsNull = false;
    uint32_t flags = 0;
    std::vector<std::string> pluginIds;  // "abi:id"
    std::vector<std::string> creators;
};
struct PresetDiscovery {
    bool hasFactory = false;
    std::vector<std::string> providers;  // "id|name|vendor"
    std::vector<clap::PresetLocation> locations;
    std::vector<std::string> locationNames;
    std::vector<DiscoveredPreset> presets;
    int errors = 0;
};
// Indexes every provider of the factory with that id (the final one by
// default); `acceptAtMost` presets are taken, then the receiver says stop.
PresetDiscovery discoverPresets(const ClapLibrary& lib, const char* factoryId = clap::kPresetDiscoveryFactoryId,
                                size_t acceptAtMost = SIZE_MAX);

// The binary built for this target (GRAVEMAW_CLAP env var first, then the
// path compiled in), loaded once for the whole process.
std::string defaultClapPath();
const ClapLibrary& clapUnderTest();

constexpr const char* kClapEffectId = "example.hollowquill.gravemaw";
constexpr const char* kClapGateId = "example.hollowquill.gravemaw.gate";

}  // namespace testhost
