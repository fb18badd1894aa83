#include "testhost/clap_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace testhost {

ClapLibrary::ClapLibrary(const std::string& path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* e = dlerror();
        error_ = e != nullptr ? e : "dlopen failed";
        return;
    }
    entry_ = static_cast<const clap::PluginEntry*>(dlsym(handle_, "clap_entry"));
    if (entry_ == nullptr) {
        error_ = "no clap_entry in " + path;
        return;
    }
    if (!clap::compatible(entry_->clapVersion) || !entry_->init(path.c_str())) {
        error_ = "clap_entry refused " + path;
        return;
    }
    initialised_ = true;
    factory_ = static_cast<const clap::PluginFactory*>(entry_->getFactory(clap::kPluginFactoryId));
    if (factory_ == nullptr) error_ = "no plug-in factory";
}

ClapLibrary::~ClapLibrary() {
    if (initialised_) entry_->deinit();
    if (handle_ != nullptr) dlclose(handle_);
}

namespace {

ClapHost* hostOf(const clap::Host* h) { return static_cast<ClapHost*>(h->hostData); }

const void* hostExtension(const clap::Host* h, const char* id) {
    ClapHost* host = hostOf(h);
    host->extensionsAsked.emplace_back(id != nullptr ? id : "(null)");
    if (id != nullptr && std::strcmp(id, clap::kExtParams) == 0) return &host->params;
    if (id != nullptr && std::strcmp(id, clap::kExtPresetLoad) == 0) return &host->presetLoad;
    return nullptr;
}

void rescan(const clap::Host* h, uint32_t flags) {
    ++hostOf(h)->rescans;
    hostOf(h)->lastRescanFlags = flags;
}
void clear(const clap::Host*, clap::Id, uint32_t) {}
void presetLoaded(const clap::Host* h, uint32_t, const char*, const char*) { ++hostOf(h)->presetsLoaded; }
void presetError(const clap::Host* h, uint32_t, const char*, const char*, int32_t, const char* message) {
    hostOf(h)->presetErrors.emplace_back(message != nullptr ? message : "");
}
void nothing(const clap::Host*) {}

// Streams over a byte list.
struct Reading {
    const std::vector<uint8_t>* bytes;
    size_t pos, piece, failAt;
};

int64_t readBytes(const clap::InputStream* s, void* buffer, uint64_t size) {
    auto* r = static_cast<Reading*>(s->ctx);
    if (r->pos >= r->failAt) return -1;
    size_t n = std::min<size_t>({static_cast<size_t>(size), r->piece, r->bytes->size() - r->pos, r->failAt - r->pos});
    if (n != 0) std::memcpy(buffer, r->bytes->data() + r->pos, n);
    r->pos += n;
    return static_cast<int64_t>(n);
}

int64_t writeBytes(const clap::OutputStream* s, const void* buffer, uint64_t size) {
    auto* out = static_cast<std::vector<uint8_t>*>(s->ctx);
    // A few bytes a call, as a host's stream may take.
    const size_t n = std::min<size_t>(static_cast<size_t>(size), 7);
    const auto* b = static_cast<const uint8_t*>(buffer);
    out->insert(out->end(), b, b + n);
    return static_cast<int64_t>(n);
}

}  // namespace

ClapHost::ClapHost() {
    record.clapVersion = clap::kVersion;
    record.hostData = this;
    record.name = "gravemaw test host";
    record.vendor = "Hollowquill";
    record.url = "";
    record.version = "1";
    record.getExtension = hostExtension;
    record.requestRestart = nothing;
    record.requestProcess = nothing;
    record.requestCallback = nothing;
    params.rescan = rescan;
    params.clear = clear;
    params.requestFlush = nothing;
    presetLoad.onError = presetError;
    presetLoad.loaded = presetLoaded;
}

clap::EventParamValue paramEvent(uint32_t time, clap::Id id, double value) {
    clap::EventParamValue e{};
    e.header.size = sizeof e;
    e.header.time = time;
    e.header.spaceId = clap::kCoreEventSpace;
    e.header.type = clap::kEventParamValue;
    e.paramId = id;
    e.noteId = -1;
    e.portIndex = -1;
    e.channel = -1;
    e.key = -1;
    e.value = value;
    return e;
}

EventList::EventList() {
    list_.ctx = this;
    list_.size = sizeOf;
    list_.get = get;
}

void EventList::add(const clap::EventParamValue& e) { addRaw(&e, sizeof e); }

void EventList::addRaw(const void* event, size_t size) {
    const size_t at = storage_.size() * 8;
    storage_.resize(storage_.size() + (size + 7) / 8);
    std::memcpy(reinterpret_cast<uint8_t*>(storage_.data()) + at, event, size);
    offsets_.push_back(at);
}

void EventList::clear() {
    storage_.clear();
    offsets_.clear();
}

uint32_t EventList::sizeOf(const clap::InputEvents* list) {
    return static_cast<uint32_t>(static_cast<const EventList*>(list->ctx)->offsets_.size());
}

const clap::EventHeader* EventList::get(const clap::InputEvents* list, uint32_t index) {
    const auto* self = static_cast<const EventList*>(list->ctx);
    if (index >= self->offsets_.size()) return nullptr;
    return reinterpret_cast<const clap::EventHeader*>(reinterpret_cast<const uint8_t*>(self->storage_.data()) +
                                                      self->offsets_[index]);
}

ClapInstance::ClapInstance(const ClapLibrary& lib, const char* pluginId, ClapHost* host)
    : host_(host != nullptr ? host : &ownHost_) {
    if (!lib.ok()) return;
    host_->record.clapVersion = host_->version;
    const clap::Plugin* p = lib.factory()->createPlugin(lib.factory(), &host_->record, pluginId);
    if (p == nullptr) return;
    if (!p->init(p)) {
        p->destroy(p);
        return;
    }
    plugin_ = p;
}

ClapInstance::~ClapInstance() {
    if (plugin_ == nullptr) return;
    if (active_) plugin_->deactivate(plugin_);
    plugin_->destroy(plugin_);
}

bool ClapInstance::activate(double rate, uint32_t minFrames, uint32_t maxFrames) {
    active_ = plugin_->activate(plugin_, rate, minFrames, maxFrames);
    return active_;
}

void ClapInstance::deactivate() {
    plugin_->deactivate(plugin_);
    active_ = false;
}

clap::ProcessStatus ClapInstance::process(float* inL, float* inR, float* outL, float* outR, uint32_t frames,
                                          const EventList* events, const clap::EventTransport* transport) {
    float* ins[2] = {inL, inR};
    float* outs[2] = {outL, outR};
    clap::AudioBuffer in{};
    in.data32 = ins;
    in.channelCount = inR != nullptr ? 2 : 1;
    clap::AudioBuffer out{};
    out.data32 = outs;
    out.channelCount = 2;
    static const EventList kNone;
    clap::Process p{};
    p.steadyTime = -1;
    p.framesCount = frames;
    p.transport = transport;
    p.audioInputs = &in;
    p.audioInputsCount = inL != nullptr ? 1 : 0;
    p.audioOutputs = &out;
    p.audioOutputsCount = 1;
    p.inEvents = events != nullptr ? events->list() : kNone.list();
    p.outEvents = nullptr;
    return plugin_->process(plugin_, &p);
}

double ClapInstance::value(clap::Id id) const {
    double v = -1.0;
    params()->getValue(plugin_, id, &v);
    return v;
}

void ClapInstance::setValue(clap::Id id, double plain) {
    EventList list;
    list.add(paramEvent(0, id, plain));
    params()->flush(plugin_, list.list(), nullptr);
}

std::vector<uint8_t> ClapInstance::saveState() const {
    std::vector<uint8_t> bytes;
    clap::OutputStream out{&bytes, writeBytes};
    if (!state()->save(plugin_, &out)) return {};
    return bytes;
}

bool ClapInstance::loadState(const std::vector<uint8_t>& bytes, size_t piece, size_t failAt) const {
    Reading r{&bytes, 0, piece, failAt};
    clap::InputStream in{&r, readBytes};
    return state()->load(plugin_, &in);
}

namespace {

struct Indexing {
    PresetDiscovery* out;
    std::string provider;
    uint32_t kind;
    bool nullLocation;
    size_t acceptAtMost;
};

Indexing& indexingOf(const clap::PresetMetadataReceiver* r) { return *static_cast<Indexing*>(r->receiverData); }
DiscoveredPreset& current(const clap::PresetMetadataReceiver* r) { return indexingOf(r).out->presets.back(); }

bool declareLocation(const clap::PresetIndexer* indexer, const clap::PresetLocation* location) {
    auto* out = static_cast<PresetDiscovery*>(indexer->indexerData);
    out->locations.push_back(*location);
    out->locationNames.emplace_back(location->name != nullptr ? location->name : "");
    return true;
}
bool declareFiletype(const clap::PresetIndexer*, const clap::PresetFiletype*) { return true; }
bool declareSoundpack(const clap::PresetIndexer*, const clap::PresetSoundpack*) { return true; }
const void* indexerExtension(const clap::PresetIndexer*, const char*) { return nullptr; }

void receiverError(const clap::PresetMetadataReceiver* r, int32_t, const char*) { ++indexingOf(r).out->errors; }
bool beginPreset(const clap::PresetMetadataReceiver* r, const char* name, const char* key) {
    Indexing& ix = indexingOf(r);
    if (ix.out->presets.size() >= ix.acceptAtMost) return false;
    DiscoveredPreset p;
    p.provider = ix.provider;
    p.name = name != nullptr ? name : "(null)";
    p.loadKey = key != nullptr ? key : "(null)";
    p.locationKind = ix.kind;
    p.locationIsNull = ix.nullLocation;
    ix.out->presets.push_back(p);
    return true;
}
void addPluginId(const clap::PresetMetadataReceiver* r, const clap::UniversalPluginId* id) {
    current(r).pluginIds.push_back(std::string(id->abi) + ":" + id->id);
}
void setFlags(const clap::PresetMetadataReceiver* r, uint32_t flags) { current(r).flags = flags; }
void addCreator(const clap::PresetMetadataReceiver* r, const char* creator) { current(r).creators.emplace_back(creator); }
void ignoreText(const clap::PresetMetadataReceiver*, const char*) {}
void ignoreTimes(const clap::PresetMetadataReceiver*, uint64_t, uint64_t) {}
void ignorePair(const clap::PresetMetadataReceiver*, const char*, const char*) {}

}  // namespace

PresetDiscovery discoverPresets(const ClapLibrary& lib, const char* factoryId, size_t acceptAtMost) {
    PresetDiscovery out;
    if (!lib.ok()) return out;
    const auto* f = static_cast<const clap::PresetDiscoveryFactory*>(lib.entry()->getFactory(factoryId));
    if (f == nullptr) return out;
    out.hasFactory = true;
    const clap::PresetIndexer indexer = {clap::kVersion, "gravemaw test indexer", "Hollowquill", "", "1", &out,
                                         declareFiletype, declareLocation, declareSoundpack, indexerExtension};
    for (uint32_t i = 0; i < f->count(f); ++i) {
        const clap::PresetProviderDescriptor* d = f->getDescriptor(f, i);
        if (d == nullptr) continue;
        out.providers.push_back(std::string(d->id) + "|" + d->name + "|" + (d->vendor != nullptr ? d->vendor : ""));
        const clap::PresetProvider* p = f->create(f, &indexer, d->id);
        if (p == nullptr) continue;
        const size_t firstLocation = out.locations.size();
        if (p->init(p)) {
            for (size_t l = firstLocation; l < out.locations.size(); ++l) {
                Indexing ix{&out, d->id, out.locations[l].kind, out.locations[l].location == nullptr, acceptAtMost};
                const clap::PresetMetadataReceiver receiver = {&ix,        receiverError, beginPreset, addPluginId,
                                                               ignoreText, setFlags,      addCreator,  ignoreText,
                                                               ignoreTimes, ignoreText,   ignorePair};
                if (!p->getMetadata(p, out.locations[l].kind, out.locations[l].location, &receiver)) ++out.errors;
            }
        }
        p->destroy(p);
    }
    return out;
}

std::string defaultClapPath() {
    if (const char* env = std::getenv("GRAVEMAW_CLAP"); env != nullptr && *env != '\0') return env;
#ifdef GRAVEMAW_CLAP_PATH
    return GRAVEMAW_CLAP_PATH;
#else
    return "gravemaw.clap";
#endif
}

const ClapLibrary& clapUnderTest() {
    static const ClapLibrary lib(defaultClapPath());
    return lib;
}

}  // namespace testhost
