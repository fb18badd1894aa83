#include "testhost/vst3_host.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

namespace testhost {

using namespace vst3;

namespace {

using GetFactory = IPluginFactory* (*)();
using ModuleEntryProc = bool (*)(void*);
using ModuleExitProc = bool (*)();

// ---------------------------------------------------------------- host objects

tresult noInterface(void*, const TUID, void** obj) {
    if (obj != nullptr) *obj = nullptr;
    return kNoInterface;
}
uint32_t oneRef(void*) { return 1; }

MemoryStream& streamOf(void* self) { return *static_cast<MemoryStream*>(self); }

tresult streamRead(void* self, void* buffer, int32_t n, int32_t* got) {
    MemoryStream& s = streamOf(self);
    if (n < 0 || buffer == nullptr) return kInvalidArgument;
    size_t take = static_cast<size_t>(n);
    if (s.readPiece != 0 && take > s.readPiece) take = s.readPiece;
    if (take > s.bytes.size() - s.pos) take = s.bytes.size() - s.pos;
    if (take != 0) std::memcpy(buffer, s.bytes.data() + s.pos, take);
    s.pos += take;
    if (got != nullptr) *got = static_cast<int32_t>(take);
    return kResultOk;
}

tresult streamWrite(void* self, void* buffer, int32_t n, int32_t* wrote) {
    MemoryStream& s = streamOf(self);
    if (n < 0 || buffer == nullptr) return kInvalidArgument;
    const auto* p = static_cast<const uint8_t*>(buffer);
    if (s.pos + static_cast<size_t>(n) > s.bytes.size()) s.bytes.resize(s.pos + static_cast<size_t>(n));
    std::memcpy(s.bytes.data() + s.pos, p, static_cast<size_t>(n));
    s.pos += static_cast<size_t>(n);
    if (wrote != nullptr) *wrote = n;
    return kResultOk;
}

tresult streamSeek(void* self, int64_t pos, int32_t mode, int64_t* result) {
    MemoryStream& s = streamOf(self);
    int64_t base = mode == kSeekSet ? 0 : mode == kSeekCur ? static_cast<int64_t>(s.pos)
                                                          : static_cast<int64_t>(s.bytes.size());
    const int64_t at = base + pos;
    if (at < 0 || at > static_cast<int64_t>(s.bytes.size())) return kInvalidArgument;
    s.pos = static_cast<size_t>(at);
    if (result != nullptr) *result = at;
    return kResultOk;
}

tresult streamTell(void* self, int64_t* pos) {
    if (pos == nullptr) return kInvalidArgument;
    *pos = static_cast<int64_t>(streamOf(self).pos);
    return kResultOk;
}

const IBStreamVtbl kStreamVtbl = {noInterface, oneRef, oneRef, streamRead, streamWrite, streamSeek, streamTell};

using Queue = ParamChanges::Queue;
Queue& queueOf(void* self) { return *static_cast<Queue*>(self); }

ParamID queueId(void* self) { return queueOf(self).id; }
int32_t queueCount(void* self) { return queueOf(self).count; }
tresult queueGet(void* self, int32_t i, int32_t* offset, double* value) {
    Queue& q = queueOf(self);
    if (i < 0 || i >= q.count || offset == nullptr || value == nullptr) return kInvalidArgument;
    *offset = q.offsets[i];
    *value = q.values[i];
    return kResultOk;
}
tresult queueAdd(void* self, int32_t offset, double value, int32_t* index) {
    Queue& q = queueOf(self);
    if (q.count >= ParamChanges::kPoints) return kResultFalse;
    q.offsets[q.count] = offset;
    q.values[q.count] = value;
    if (index != nullptr) *index = q.count;
    ++q.count;
    return kResultOk;
}
const IParamValueQueueVtbl kQueueVtbl = {noInterface, oneRef, oneRef, queueId, queueCount, queueGet, queueAdd};

ParamChanges& changesOf(void* self) { return *static_cast<ParamChanges*>(self); }
int32_t changesCount(void* self) { return changesOf(self).count; }
IParamValueQueue* changesGet(void* self, int32_t i) {
    ParamChanges& c = changesOf(self);
    return i >= 0 && i < c.count ? reinterpret_cast<IParamValueQueue*>(&c.queues[i]) : nullptr;
}
IParamValueQueue* changesAdd(void* self, const ParamID* id, int32_t* index) {
    ParamChanges& c = changesOf(self);
    if (id == nullptr) return nullptr;
    for (int32_t i = 0; i < c.count; ++i) {
        if (c.queues[i].id == *id) {
            if (index != nullptr) *index = i;
            return reinterpret_cast<IParamValueQueue*>(&c.queues[i]);
        }
    }
    if (c.count >= ParamChanges::kQueues) return nullptr;
    Queue& q = c.queues[c.count];
    q.id = *id;
    q.count = 0;
    if (index != nullptr) *index = c.count;
    ++c.count;
    return reinterpret_cast<IParamValueQueue*>(&q);
}
const IParameterChangesVtbl kChangesVtbl = {noInterface, oneRef, oneRef, changesCount, changesGet, changesAdd};

int32_t noEvents(void*) { return 0; }
tresult getNoEvent(void*, int32_t, void*) { return kInvalidArgument; }
tresult addNoEvent(void*, void*) { return kResultFalse; }
const IEventListVtbl kEventsVtbl = {noInterface, oneRef, oneRef, noEvents, getNoEvent, addNoEvent};

template <class T>
T* queried(FUnknown* from, const Uid& iid) {
    void* obj = nullptr;
    if (from == nullptr || from->vtbl->queryInterface(from, iid.bytes, &obj) != kResultOk) return nullptr;
    return static_cast<T*>(obj);
}

template <class T>
void releaseOf(T*& p) {
    if (p != nullptr) p->vtbl->release(p);
    p = nullptr;
}

}  // namespace

MemoryStream::MemoryStream() : vtbl(&kStreamVtbl) {}
MemoryStream::MemoryStream(std::vector<uint8_t> data) : vtbl(&kStreamVtbl), bytes(std::move(data)) {}

ParamChanges::ParamChanges() : vtbl(&kChangesVtbl) {
    for (Queue& q : queues) {
        q.vtbl = &kQueueVtbl;
        q.id = 0;
        q.count = 0;
    }
}

bool ParamChanges::add(ParamID id, int32_t offset, double value) {
    IParamValueQueue* q = changesAdd(this, &id, nullptr);
    return q != nullptr && queueAdd(q, offset, value, nullptr) == kResultOk;
}

EmptyEvents::EmptyEvents() : vtbl(&kEventsVtbl) {}

std::string fromUtf16(const char16_t* s, size_t cap) {
    std::string out;
    for (size_t i = 0; i < cap && s[i] != 0; ++i) out += s[i] < 0x80 ? static_cast<char>(s[i]) : '?';
    return out;
}

void toUtf16(const char* s, char16_t* out, size_t cap) {
    size_t n = 0;
    for (; s[n] != '\0' && n + 1 < cap; ++n) out[n] = static_cast<char16_t>(static_cast<unsigned char>(s[n]));
    out[n] = 0;
}

// ---------------------------------------------------------------- the library

const char* vst3ArchFolder() {
#if defined(__x86_64__)
    return "x86_64-linux";
#elif defined(__aarch64__)
    return "aarch64-linux";
#elif defined(__arm__)
    return "armv7l-linux";
#else
    return "unknown-linux";
#endif
}

Vst3Library::Vst3Library(const std::string& bundle) {
    binary_ = bundle + "/Contents/" + vst3ArchFolder() + "/gravemaw.so";
    handle_ = dlopen(binary_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* e = dlerror();
        error_ = e != nullptr ? e : "dlopen failed";
        return;
    }
    auto entry = reinterpret_cast<ModuleEntryProc>(dlsym(handle_, "ModuleEntry"));
    auto get = reinterpret_cast<GetFactory>(dlsym(handle_, "GetPluginFactory"));
    if (entry == nullptr || get == nullptr) {
        error_ = "no ModuleEntry or GetPluginFactory in " + binary_;
        return;
    }
    if (!entry(handle_)) {
        error_ = "ModuleEntry refused";
        return;
    }
    factory_ = get();
    if (factory_ == nullptr) error_ = "GetPluginFactory gave no factory";
}

Vst3Library::~Vst3Library() {
    if (handle_ == nullptr) return;
    if (factory_ != nullptr) {
        factory_->vtbl->release(factory_);
        auto exit = reinterpret_cast<ModuleExitProc>(dlsym(handle_, "ModuleExit"));
        if (exit != nullptr) exit();
    }
    dlclose(handle_);
}

void* Vst3Library::symbol(const char* name) const { return handle_ != nullptr ? dlsym(handle_, name) : nullptr; }

int32_t Vst3Library::classIndex(const char* name) const { return classIndexOf(factory_, name); }

int32_t classIndexOf(IPluginFactory* factory, const char* name) {
    if (factory == nullptr) return -1;
    const int32_t n = factory->vtbl->countClasses(factory);
    for (int32_t i = 0; i < n; ++i) {
        PClassInfo info{};
        if (factory->vtbl->getClassInfo(factory, i, &info) == kResultOk && std::strcmp(info.name, name) == 0)
            return i;
    }
    return -1;
}

std::string defaultVst3BundlePath() {
    const char* env = std::getenv("GRAVEMAW_VST3_BUNDLE");
    if (env != nullptr && *env != '\0') return env;
#ifdef GRAVEMAW_VST3_BUNDLE_PATH
    return GRAVEMAW_VST3_BUNDLE_PATH;
#else
    return "gravemaw.vst3";
#endif
}

const Vst3Library& vst3UnderTest() {
    static const Vst3Library lib(defaultVst3BundlePath());
    return lib;
}

// ---------------------------------------------------------------- an instance

Vst3Instance::Vst3Instance(IPluginFactory* f, const char* className) {
    const int32_t index = classIndexOf(f, className);
    if (index < 0) return;
    PClassInfo info{};
    f->vtbl->getClassInfo(f, index, &info);
    void* obj = nullptr;
    if (f->vtbl->createInstance(f, info.cid, iid::IComponent.bytes, &obj) != kResultOk || obj == nullptr) return;
    component = static_cast<IComponent*>(obj);
    if (component->vtbl->initialize(component, nullptr) != kResultOk) {
        releaseOf(component);
        return;
    }
    auto* unknown = reinterpret_cast<FUnknown*>(component);
    processor = queried<IAudioProcessor>(unknown, iid::IAudioProcessor);
    controller = queried<IEditController>(unknown, iid::IEditController);
    units = queried<IUnitInfo>(unknown, iid::IUnitInfo);
}

Vst3Instance::~Vst3Instance() {
    if (component == nullptr) return;
    if (active_) activate(false);
    component->vtbl->terminate(component);
    releaseOf(units);
    releaseOf(controller);
    releaseOf(processor);
    releaseOf(component);
}

tresult Vst3Instance::setup(double rate, int32_t maxBlock) {
    ProcessSetup s{};
    s.processMode = kRealtime;
    s.symbolicSampleSize = kSample32;
    s.maxSamplesPerBlock = maxBlock;
    s.sampleRate = rate;
    return processor->vtbl->setupProcessing(processor, &s);
}

tresult Vst3Instance::activate(bool on) {
    if (on) {
        const tresult r = component->vtbl->setActive(component, 1);
        if (r != kResultOk) return r;
        active_ = true;
        return processor->vtbl->setProcessing(processor, 1);
    }
    processor->vtbl->setProcessing(processor, 0);
    active_ = false;
    return component->vtbl->setActive(component, 0);
}

tresult Vst3Instance::process(float* inL, float* inR, float* outL, float* outR, int32_t frames,
                              ParamChanges* changes) {
    float* ins[2] = {inL, inR};
    float* outs[2] = {outL, outR};
    AudioBusBuffers in{};
    in.numChannels = inR != nullptr ? 2 : 1;
    in.channelBuffers32 = ins;
    AudioBusBuffers out{};
    out.numChannels = 2;
    out.channelBuffers32 = outs;
    ProcessData d{};
    d.processMode = kRealtime;
    d.symbolicSampleSize = kSample32;
    d.numSamples = frames;
    d.numInputs = 1;
    d.numOutputs = 1;
    d.inputs = &in;
    d.outputs = &out;
    d.inputParameterChanges = changes != nullptr ? changes->changes() : nullptr;
    output_.clear();
    d.outputParameterChanges = output_.changes();
    d.inputEvents = events_.list();
    d.outputEvents = events_.list();
    return processData(d);
}

tresult Vst3Instance::processData(ProcessData& data) { return processor->vtbl->process(processor, &data); }

std::vector<uint8_t> Vst3Instance::state() {
    MemoryStream s;
    if (component->vtbl->getState(component, s.stream()) != kResultOk) return {};
    return s.bytes;
}

tresult Vst3Instance::setState(const std::vector<uint8_t>& bytes, size_t readPiece) {
    MemoryStream s(bytes);
    s.readPiece = readPiece;
    const tresult r = component->vtbl->setState(component, s.stream());
    // As hosts do: the controller gets the same bytes from the start.
    s.pos = 0;
    controller->vtbl->setComponentState(controller, s.stream());
    return r;
}

int32_t Vst3Instance::numParams() { return controller->vtbl->getParameterCount(controller); }

ParameterInfo Vst3Instance::paramInfo(int32_t index) {
    ParameterInfo info{};
    controller->vtbl->getParameterInfo(controller, index, &info);
    return info;
}

std::string Vst3Instance::text(ParamID id, double value) {
    String128 s{};
    if (controller->vtbl->getParamStringByValue(controller, id, value, s) != kResultOk) return "<refused>";
    return fromUtf16(s);
}

bool Vst3Instance::valueOf(ParamID id, const char* text, double& value) {
    String128 s{};
    toUtf16(text, s);
    return controller->vtbl->getParamValueByString(controller, id, s, &value) == kResultOk;
}

}  // namespace testhost
