#include "vst3/component.h"

#include <cmath>
#include <cstring>
#include <string>

#include "effect/factory_presets.h"
#include "effect/gate_effect.h"
#include "effect/gravemaw.h"
#include "effect/ring_out.h"
#include "framework/byte_buffer.h"

namespace vst3room {

using namespace vst3;

namespace {

// ---------------------------------------------------------------- text

// UTF-8 into a host's UTF-16 string of `cap` units, always terminated.
void toUtf16(const char* s, TChar* out, size_t cap) {
    size_t n = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s != nullptr ? s : "");
    while (*p != 0 && n + 1 < cap) {
        uint32_t c = *p++;
        int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        if (more != 0) c &= 0x3Fu >> more;
        while (more-- > 0 && (*p & 0xC0) == 0x80) c = (c << 6) | (*p++ & 0x3Fu);
        if (c >= 0x10000) {
            if (n + 2 >= cap) break;
            c -= 0x10000;
            out[n++] = static_cast<TChar>(0xD800 + (c >> 10));
            out[n++] = static_cast<TChar>(0xDC00 + (c & 0x3FF));
        } else {
            out[n++] = static_cast<TChar>(c);
        }
    }
    out[n] = 0;
}

// A host's UTF-16 text (at most 128 units, as its strings are) as UTF-8.
std::string toUtf8(const TChar* s) {
    std::string out;
    for (size_t i = 0; s[i] != 0 && i < 128; ++i) {
        uint32_t c = s[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < 128 && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00u);
            ++i;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// ---------------------------------------------------------------- the object

template <class Vtbl>
Component& of(void* self) {
    return *static_cast<Face<Vtbl>*>(self)->owner;
}

// The parameter ids: the framework's indices; the factory presets' program
// parameter after them.
int32_t numPresets(const Component& c) {
    return c.entry->factoryPresets ? static_cast<int32_t>(gravemaw::kNumFactoryPresets) : 0;
}
ParamID programParamId(const Component& c) { return static_cast<ParamID>(c.instance->numParams()); }
bool isProgramParam(const Component& c, ParamID id) { return numPresets(c) > 1 && id == programParamId(c); }
bool isParam(const Component& c, ParamID id) { return id < static_cast<ParamID>(c.instance->numParams()); }
constexpr ProgramListID kPresetListId = 1;

// The text for a plain value: the effect's own formatting, else the
// descriptor's rule (the same two steps as the framework's display text).
std::string valueText(Component& c, int32_t index, float plain) {
    std::string text;
    if (c.instance->effect().formatParameterText(index, text, plain)) return text;
    return c.instance->param(index).toText(plain);
}

// A factory preset: every parameter at its default, then the ones it lists.
// Stores values only, so any thread may apply it, also during a block.
void applyPreset(Component& c, int32_t k) {
    if (k < 0 || k >= numPresets(c)) return;
    ovra::Instance& in = *c.instance;
    for (int32_t i = 0; i < in.numParams(); ++i) in.setPlain(i, in.param(i).defaultValue);
    const gravemaw::FactoryPreset& p = gravemaw::kFactoryPresets[k];
    for (size_t i = 0; i < p.numValues; ++i) in.setPlain(p.values[i].param, p.values[i].plain);
    c.program.store(k, std::memory_order_relaxed);
}

int32_t presetOf(const Component& c, ParamValue normalized) {
    if (!(normalized >= 0.0)) normalized = 0.0;
    if (normalized > 1.0) normalized = 1.0;
    return static_cast<int32_t>(std::lround(normalized * (numPresets(c) - 1)));
}

// ---------------------------------------------------------------- FUnknown

template <class Vtbl>
tresult queryInterface(void* self, const TUID iid, void** obj) {
    return of<Vtbl>(self).query(iid, obj);
}
template <class Vtbl>
uint32_t addRef(void* self) {
    return of<Vtbl>(self).addRef();
}
template <class Vtbl>
uint32_t release(void* self) {
    return of<Vtbl>(self).release();
}

// ---------------------------------------------------------------- IPluginBase

template <class Vtbl>
tresult initialize(void*, FUnknown*) {
    return kResultOk;
}
template <class Vtbl>
tresult terminate(void* self) {
    Component& c = of<Vtbl>(self);
    c.processing = false;
    c.active = false;
    return kResultOk;
}

// ---------------------------------------------------------------- IComponent

// The controller is this object: there is no class of its own to name.
tresult getControllerClassId(void*, TUID) { return kResultFalse; }
tresult setIoMode(void*, int32_t) { return kResultOk; }

int32_t getBusCount(void*, int32_t type, int32_t dir) {
    return type == kMediaAudio && (dir == kInput || dir == kOutput) ? 1 : 0;
}

tresult getBusInfo(void* self, int32_t type, int32_t dir, int32_t index, BusInfo* bus) {
    Component& c = of<IComponentVtbl>(self);
    if (bus == nullptr || type != kMediaAudio || index != 0 || (dir != kInput && dir != kOutput))
        return kInvalidArgument;
    std::memset(bus, 0, sizeof *bus);
    bus->mediaType = kMediaAudio;
    bus->direction = dir;
    bus->channelCount = dir == kInput ? c.inputChannels.load() : 2;
    toUtf16(dir == kInput ? "Input" : "Output", bus->name, 128);
    bus->busType = kBusMain;
    bus->flags = kBusDefaultActive;
    return kResultOk;
}

tresult getRoutingInfo(void*, RoutingInfo*, RoutingInfo*) { return kResultFalse; }

tresult activateBus(void*, int32_t type, int32_t dir, int32_t index, TBool) {
    return type == kMediaAudio && index == 0 && (dir == kInput || dir == kOutput) ? kResultOk : kInvalidArgument;
}

// Switching on prepares the effect (its only allocation) and clears its
// signal state; a failed preparation leaves the instance off.
tresult setActive(void* self, TBool state) {
    Component& c = of<IComponentVtbl>(self);
    if (state == 0) {
        c.processing = false;
        c.active = false;
        c.instance->switchOff();
        return kResultOk;
    }
    c.instance->switchOn();
    c.active = c.instance->prepared();
    return c.active ? kResultOk : kOutOfMemory;
}

// Reads exactly n bytes more of the stream into the buffer; false at the
// stream's end, on its error or when the buffer cannot grow.
bool readExact(IBStream* s, ovra::ByteBuffer& buf, size_t n) {
    uint8_t piece[512];
    while (n > 0) {
        const int32_t want = static_cast<int32_t>(n < sizeof piece ? n : sizeof piece);
        int32_t got = 0;
        if (s->vtbl->read(s, piece, want, &got) != kResultOk || got <= 0 || got > want) return false;
        if (!buf.append(piece, static_cast<size_t>(got))) return false;
        n -= static_cast<size_t>(got);
    }
    return true;
}

uint32_t u32At(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Bounds of a chunk read from a stream: far beyond any effect's chunk, well
// below what a hostile length could make the host allocate.
constexpr uint32_t kMostRecords = 4096;
constexpr uint32_t kMostExtraBytes = 1u << 20;

// The state chunk, read record by record, so that exactly its bytes are
// taken from a stream that goes on past it (a host's own preset file), and
// a stream of something else is refused after its first bytes.
tresult setState(void* self, IBStream* state) {
    Component& c = of<IComponentVtbl>(self);
    if (state == nullptr || state->vtbl == nullptr) return kInvalidArgument;
    ovra::ByteBuffer chunk;
    if (!readExact(state, chunk, 12) || std::memcmp(chunk.data(), "OVRP", 4) != 0) return kResultFalse;
    const uint32_t version = u32At(chunk.data() + 4);
    const uint32_t count = u32At(chunk.data() + 8);
    if (count > kMostRecords) return kResultFalse;
    const size_t tail = version >= 2 ? 8 : 4;  // the plain value, and the normalized one
    for (uint32_t r = 0; r < count; ++r) {
        if (!readExact(state, chunk, 1)) return kResultFalse;
        const size_t idLength = chunk.data()[chunk.size() - 1];
        if (!readExact(state, chunk, idLength + tail)) return kResultFalse;
    }
    // The extra block's length, then the block; a chunk may end before them.
    const size_t recordsEnd = chunk.size();
    if (readExact(state, chunk, 4)) {
        const uint32_t extra = u32At(chunk.data() + recordsEnd);
        if (extra > kMostExtraBytes || !readExact(state, chunk, extra)) return kResultFalse;
    } else if (chunk.size() != recordsEnd) {
        return kResultFalse;
    }
    return c.instance->loadState(chunk.data(), static_cast<intptr_t>(chunk.size())) ? kResultOk : kResultFalse;
}

tresult getState(void* self, IBStream* state) {
    Component& c = of<IComponentVtbl>(self);
    if (state == nullptr || state->vtbl == nullptr) return kInvalidArgument;
    if (!c.instance->saveState()) return kOutOfMemory;
    uint8_t* data = c.instance->stateData();
    size_t left = c.instance->stateSize();
    while (left > 0) {
        const int32_t want = left < 0x40000000u ? static_cast<int32_t>(left) : 0x40000000;
        int32_t wrote = 0;
        if (state->vtbl->write(state, data, want, &wrote) != kResultOk || wrote <= 0 || wrote > want)
            return kResultFalse;
        data += wrote;
        left -= static_cast<size_t>(wrote);
    }
    return kResultOk;
}

// ---------------------------------------------------------------- IAudioProcessor

tresult setBusArrangements(void* self, SpeakerArrangement* inputs, int32_t numIns, SpeakerArrangement* outputs,
                           int32_t numOuts) {
    Component& c = of<IAudioProcessorVtbl>(self);
    if (numIns != 1 || numOuts != 1 || inputs == nullptr || outputs == nullptr) return kResultFalse;
    if (outputs[0] != kSpeakerStereo || (inputs[0] != kSpeakerStereo && inputs[0] != kSpeakerMono))
        return kResultFalse;
    c.inputChannels = inputs[0] == kSpeakerMono ? 1 : 2;
    return kResultTrue;
}

tresult getBusArrangement(void* self, int32_t dir, int32_t index, SpeakerArrangement* arr) {
    Component& c = of<IAudioProcessorVtbl>(self);
    if (arr == nullptr || index != 0 || (dir != kInput && dir != kOutput)) return kInvalidArgument;
    *arr = dir == kInput && c.inputChannels.load() == 1 ? kSpeakerMono : kSpeakerStereo;
    return kResultOk;
}

tresult canProcessSampleSize(void*, int32_t size) { return size == kSample32 ? kResultTrue : kResultFalse; }

uint32_t getLatencySamples(void* self) {
    return static_cast<uint32_t>(of<IAudioProcessorVtbl>(self).instance->descriptor().latency);
}

tresult setupProcessing(void* self, ProcessSetup* setup) {
    Component& c = of<IAudioProcessorVtbl>(self);
    if (setup == nullptr || setup->maxSamplesPerBlock < 1) return kInvalidArgument;
    // Only while switched off, and only for 32-bit samples.
    if (c.active || setup->symbolicSampleSize != kSample32) return kResultFalse;
    c.instance->setSampleRate(setup->sampleRate);
    c.instance->setBlockSize(setup->maxSamplesPerBlock);
    return kResultOk;
}

tresult setProcessing(void* self, TBool state) {
    Component& c = of<IAudioProcessorVtbl>(self);
    if (state != 0 && !c.active) return kNotInitialized;
    c.processing = state != 0;
    return kResultOk;
}

// A normalized value from the host's queues or its controller calls; true
// when it chose a factory preset, which changes the other values too.
bool applyNormalized(Component& c, ParamID id, ParamValue value) {
    if (isParam(c, id)) {
        c.instance->setNormalized(static_cast<int32_t>(id), static_cast<float>(value));
    } else if (isProgramParam(c, id) && !std::isnan(value)) {
        applyPreset(c, presetOf(c, value));
        return true;
    }
    return false;
}

// Automation per block: the last point of each queue holds for the whole
// block, as every way in runs the effect on one snapshot per block. A
// factory preset chosen in the block applies first, whatever the order of
// the host's queues, and the block's other values over it. True when a
// preset was chosen.
bool applyChanges(Component& c, IParameterChanges* changes) {
    if (changes == nullptr || changes->vtbl == nullptr) return false;
    int32_t n = changes->vtbl->getParameterCount(changes);
    if (n > 65536) n = 65536;
    bool preset = false;
    for (int pass = 0; pass < 2; ++pass) {
        for (int32_t i = 0; i < n; ++i) {
            IParamValueQueue* q = changes->vtbl->getParameterData(changes, i);
            if (q == nullptr || q->vtbl == nullptr) continue;
            const ParamID id = q->vtbl->getParameterId(q);
            if (isProgramParam(c, id) != (pass == 0)) continue;
            const int32_t points = q->vtbl->getPointCount(q);
            int32_t offset = 0;
            ParamValue value = 0.0;
            if (points < 1 || q->vtbl->getPoint(q, points - 1, &offset, &value) != kResultOk) continue;
            preset = applyNormalized(c, id, value) || preset;
        }
    }
    return preset;
}

// The values a factory preset set, handed back to the host in the block's
// output changes (the processor's way of telling the host of values it
// changed itself).
void reportValues(Component& c, IParameterChanges* out) {
    if (out == nullptr || out->vtbl == nullptr) return;
    for (int32_t i = 0; i < c.instance->numParams(); ++i) {
        const ParamID id = static_cast<ParamID>(i);
        int32_t index = 0;
        IParamValueQueue* q = out->vtbl->addParameterData(out, &id, &index);
        if (q != nullptr && q->vtbl != nullptr) q->vtbl->addPoint(q, 0, c.instance->value(i), &index);
    }
}

// The first two channel pointers of a bus, each standing in for the other
// when the host leaves one out; false when there is neither.
bool channelsOf(const AudioBusBuffers* bus, int32_t count, float*& left, float*& right) {
    left = right = nullptr;
    if (count < 1 || bus == nullptr || bus->numChannels < 1 || bus->channelBuffers32 == nullptr) return false;
    left = bus->channelBuffers32[0];
    right = bus->numChannels >= 2 ? bus->channelBuffers32[1] : left;
    if (left == nullptr) left = right;
    if (right == nullptr) right = left;
    return left != nullptr;
}

tresult process(void* self, ProcessData* data) {
    Component& c = of<IAudioProcessorVtbl>(self);
    if (data == nullptr) return kInvalidArgument;
    if (applyChanges(c, data->inputParameterChanges)) reportValues(c, data->outputParameterChanges);
    // A block without samples only delivers parameter changes.
    if (data->numSamples <= 0) return kResultOk;
    if (data->symbolicSampleSize != kSample32) return kInvalidArgument;
    float* outL = nullptr;
    float* outR = nullptr;
    if (!channelsOf(data->outputs, data->numOutputs, outL, outR)) return kInvalidArgument;
    const size_t bytes = sizeof(float) * static_cast<size_t>(data->numSamples);
    data->outputs[0].silenceFlags = 0;
    // Before switch-on and processing (or after a failed preparation) the
    // block is silence: preparing here would allocate on the audio thread.
    if (!c.active || !c.processing || !c.instance->prepared()) {
        std::memset(outL, 0, bytes);
        if (outR != outL) std::memset(outR, 0, bytes);
        return kNotInitialized;
    }
    float* inL = nullptr;
    float* inR = nullptr;
    const bool haveInput = channelsOf(data->inputs, data->numInputs, inL, inR);
    if (haveInput && c.inputChannels.load(std::memory_order_relaxed) == 1) inR = inL;
    float* ins[2] = {inL, inR};
    float* outs[2] = {outL, outR};
    c.instance->process(haveInput ? ins : nullptr, outs, data->numSamples);
    return kResultOk;
}

uint32_t getTailSamples(void* self) {
    Component& c = of<IAudioProcessorVtbl>(self);
    if (!c.entry->ringsOut) return kNoTail;
    ovra::Instance& in = *c.instance;
    return gravemaw::hostTailFrames(in.plainValue(gravemaw::kCrypt), in.plainValue(gravemaw::kBypass) >= 0.5f,
                                    in.sampleRate());
}

// ---------------------------------------------------------------- IEditController

// The component's state is the controller's too: they share the values.
tresult setComponentState(void*, IBStream* state) { return state != nullptr ? kResultOk : kInvalidArgument; }
// Nothing of the controller's own to keep.
tresult controllerSetState(void*, IBStream* state) { return state != nullptr ? kResultOk : kInvalidArgument; }
tresult controllerGetState(void*, IBStream* state) { return state != nullptr ? kResultOk : kInvalidArgument; }

int32_t getParameterCount(void* self) {
    Component& c = of<IEditControllerVtbl>(self);
    return c.instance->numParams() + (numPresets(c) > 1 ? 1 : 0);
}

int32_t stepsOf(const ovra::ParamInfo& p) {
    switch (p.kind) {
        case ovra::ParamKind::Choice:
            return p.choices.empty() ? 0 : static_cast<int32_t>(p.choices.size()) - 1;
        case ovra::ParamKind::Toggle:
            return 1;
        case ovra::ParamKind::Integer:
            return static_cast<int32_t>(std::fabs(p.maxValue - p.minValue));
        case ovra::ParamKind::Continuous:
            break;
    }
    return 0;
}

tresult getParameterInfo(void* self, int32_t index, ParameterInfo* info) {
    Component& c = of<IEditControllerVtbl>(self);
    if (info == nullptr || index < 0 || index >= getParameterCount(self)) return kInvalidArgument;
    std::memset(info, 0, sizeof *info);
    info->id = static_cast<ParamID>(index);
    info->unitId = kRootUnitId;
    if (isProgramParam(c, info->id)) {
        toUtf16("Program", info->title, 128);
        toUtf16("Program", info->shortTitle, 128);
        info->stepCount = numPresets(c) - 1;
        info->flags = kIsProgramChange | kIsList;
        return kResultOk;
    }
    const ovra::ParamInfo& p = c.instance->param(index);
    toUtf16(p.name.c_str(), info->title, 128);
    toUtf16(p.name.c_str(), info->shortTitle, 128);
    toUtf16(p.unit.c_str(), info->units, 128);
    info->stepCount = stepsOf(p);
    info->defaultNormalizedValue = p.toNormalized(p.defaultValue);
    info->flags = (p.automatable ? kCanAutomate : 0) | (p.kind == ovra::ParamKind::Choice ? kIsList : 0) |
                  (p.id == "bypass" ? kIsBypass : 0);
    return kResultOk;
}

tresult getParamStringByValue(void* self, ParamID id, ParamValue value, String128 string) {
    Component& c = of<IEditControllerVtbl>(self);
    if (string == nullptr) return kInvalidArgument;
    if (isProgramParam(c, id)) {
        toUtf16(gravemaw::kFactoryPresets[presetOf(c, value)].name, string, 128);
        return kResultOk;
    }
    if (!isParam(c, id) || std::isnan(value)) return kInvalidArgument;
    const int32_t index = static_cast<int32_t>(id);
    const float plain = c.instance->param(index).toPlain(static_cast<float>(value));
    toUtf16(valueText(c, index, plain).c_str(), string, 128);
    return kResultOk;
}

// Text typed for a value, read by the framework's one rule (a list's entry
// by its name, any other parameter a number in its plain units).
tresult getParamValueByString(void* self, ParamID id, TChar* string, ParamValue* value) {
    Component& c = of<IEditControllerVtbl>(self);
    if (string == nullptr || value == nullptr) return kInvalidArgument;
    const std::string text = toUtf8(string);
    if (isProgramParam(c, id)) {
        for (int32_t k = 0; k < numPresets(c); ++k) {
            if (text == gravemaw::kFactoryPresets[k].name) {
                *value = static_cast<ParamValue>(k) / (numPresets(c) - 1);
                return kResultOk;
            }
        }
        return kResultFalse;
    }
    if (!isParam(c, id)) return kInvalidArgument;
    const ovra::ParamInfo& p = c.instance->param(static_cast<int32_t>(id));
    float plain = 0.0f;
    if (!p.fromText(text.c_str(), plain)) return kResultFalse;
    *value = p.toNormalized(plain);
    return kResultOk;
}

ParamValue normalizedParamToPlain(void* self, ParamID id, ParamValue value) {
    Component& c = of<IEditControllerVtbl>(self);
    if (isParam(c, id)) return c.instance->param(static_cast<int32_t>(id)).toPlain(static_cast<float>(value));
    if (isProgramParam(c, id)) return presetOf(c, value);
    return value;
}

ParamValue plainParamToNormalized(void* self, ParamID id, ParamValue plain) {
    Component& c = of<IEditControllerVtbl>(self);
    if (isParam(c, id)) return c.instance->param(static_cast<int32_t>(id)).toNormalized(static_cast<float>(plain));
    if (isProgramParam(c, id)) {
        const ParamValue n = plain / (numPresets(c) - 1);
        return n < 0.0 ? 0.0 : (n > 1.0 ? 1.0 : n);
    }
    return plain;
}

ParamValue getParamNormalized(void* self, ParamID id) {
    Component& c = of<IEditControllerVtbl>(self);
    if (isParam(c, id)) return c.instance->value(static_cast<int32_t>(id));
    if (isProgramParam(c, id)) return static_cast<ParamValue>(c.program.load()) / (numPresets(c) - 1);
    return 0.0;
}

// The host's controller side: the same values the processor reads. A
// factory preset chosen here sets the other values at once; the host hears
// of them from the block that brings it the same change (hosts send it to
// the processor too). Calling back into the host from within this call
// would deadlock a host that holds its own lock across it.
tresult setParamNormalized(void* self, ParamID id, ParamValue value) {
    Component& c = of<IEditControllerVtbl>(self);
    if (!isParam(c, id) && !isProgramParam(c, id)) return kInvalidArgument;
    applyNormalized(c, id, value);
    return kResultOk;
}

tresult setComponentHandler(void* self, IComponentHandler* handler) {
    Component& c = of<IEditControllerVtbl>(self);
    if (handler == c.handler) return kResultOk;
    if (handler != nullptr && handler->vtbl != nullptr) handler->vtbl->addRef(handler);
    if (c.handler != nullptr && c.handler->vtbl != nullptr) c.handler->vtbl->release(c.handler);
    c.handler = handler;
    return kResultOk;
}

// No editor window: hosts show their own controls.
void* createView(void*, FIDString) { return nullptr; }

// ---------------------------------------------------------------- IUnitInfo

int32_t getUnitCount(void*) { return 1; }

tresult getUnitInfo(void* self, int32_t index, UnitInfo* info) {
    Component& c = of<IUnitInfoVtbl>(self);
    if (info == nullptr || index != 0) return kInvalidArgument;
    std::memset(info, 0, sizeof *info);
    info->id = kRootUnitId;
    info->parentUnitId = kNoParentUnitId;
    toUtf16("Root", info->name, 128);
    info->programListId = numPresets(c) > 1 ? kPresetListId : kNoProgramListId;
    return kResultOk;
}

int32_t getProgramListCount(void* self) { return numPresets(of<IUnitInfoVtbl>(self)) > 1 ? 1 : 0; }

tresult getProgramListInfo(void* self, int32_t index, ProgramListInfo* info) {
    Component& c = of<IUnitInfoVtbl>(self);
    if (info == nullptr || index != 0 || numPresets(c) < 2) return kInvalidArgument;
    std::memset(info, 0, sizeof *info);
    info->id = kPresetListId;
    toUtf16("Factory Presets", info->name, 128);
    info->programCount = numPresets(c);
    return kResultOk;
}

tresult getProgramName(void* self, ProgramListID list, int32_t k, String128 name) {
    Component& c = of<IUnitInfoVtbl>(self);
    if (name == nullptr || list != kPresetListId || k < 0 || k >= numPresets(c)) return kInvalidArgument;
    toUtf16(gravemaw::kFactoryPresets[k].name, name, 128);
    return kResultOk;
}

tresult getProgramInfo(void*, ProgramListID, int32_t, const char*, String128) { return kResultFalse; }
tresult hasProgramPitchNames(void*, ProgramListID, int32_t) { return kResultFalse; }
tresult getProgramPitchName(void*, ProgramListID, int32_t, int16_t, String128) { return kResultFalse; }
UnitID getSelectedUnit(void*) { return kRootUnitId; }
tresult selectUnit(void*, UnitID unit) { return unit == kRootUnitId ? kResultOk : kInvalidArgument; }
tresult getUnitByBus(void*, int32_t, int32_t, int32_t, int32_t, UnitID* unit) {
    if (unit == nullptr) return kInvalidArgument;
    *unit = kRootUnitId;
    return kResultOk;
}
tresult setUnitProgramData(void*, int32_t, int32_t, IBStream*) { return kNotImplemented; }

// ---------------------------------------------------------------- the tables

const IComponentVtbl kComponentVtbl = {
    queryInterface<IComponentVtbl>, addRef<IComponentVtbl>, release<IComponentVtbl>,
    initialize<IComponentVtbl>,     terminate<IComponentVtbl>, getControllerClassId,
    setIoMode,                      getBusCount,            getBusInfo,
    getRoutingInfo,                 activateBus,            setActive,
    setState,                       getState,
};

const IAudioProcessorVtbl kProcessorVtbl = {
    queryInterface<IAudioProcessorVtbl>, addRef<IAudioProcessorVtbl>, release<IAudioProcessorVtbl>,
    setBusArrangements, getBusArrangement, canProcessSampleSize, getLatencySamples, setupProcessing,
    setProcessing, process, getTailSamples,
};

const IEditControllerVtbl kControllerVtbl = {
    queryInterface<IEditControllerVtbl>,
    addRef<IEditControllerVtbl>,
    release<IEditControllerVtbl>,
    initialize<IEditControllerVtbl>,
    terminate<IEditControllerVtbl>,
    setComponentState,
    controllerSetState,
    controllerGetState,
    getParameterCount,
    getParameterInfo,
    getParamStringByValue,
    getParamValueByString,
    normalizedParamToPlain,
    plainParamToNormalized,
    getParamNormalized,
    setParamNormalized,
    setComponentHandler,
    createView,
};

const IUnitInfoVtbl kUnitInfoVtbl = {
    queryInterface<IUnitInfoVtbl>, addRef<IUnitInfoVtbl>, release<IUnitInfoVtbl>,
    getUnitCount, getUnitInfo, getProgramListCount, getProgramListInfo, getProgramName, getProgramInfo,
    hasProgramPitchNames, getProgramPitchName, getSelectedUnit, selectUnit, getUnitByBus, setUnitProgramData,
};

}  // namespace

Component* Component::create(const ClassEntry& entry) {
    ovra::Plugin* effect = entry.make();
    auto* instance = effect != nullptr ? new (std::nothrow) ovra::Instance(effect) : nullptr;
    auto* c = instance != nullptr ? new (std::nothrow) Component() : nullptr;
    if (c == nullptr) {
        if (instance != nullptr)
            delete instance;
        else
            delete effect;
        return nullptr;
    }
    c->component = {&kComponentVtbl, c};
    c->processor = {&kProcessorVtbl, c};
    c->controller = {&kControllerVtbl, c};
    c->units = {&kUnitInfoVtbl, c};
    c->entry = &entry;
    c->instance = instance;
    return c;
}

tresult Component::query(const char* iid, void** obj) {
    if (obj == nullptr) return kInvalidArgument;
    void* face = nullptr;
    if (sameUid(iid, iid::FUnknown) || sameUid(iid, iid::IPluginBase) || sameUid(iid, iid::IComponent))
        face = &component;
    else if (sameUid(iid, iid::IAudioProcessor))
        face = &processor;
    else if (sameUid(iid, iid::IEditController))
        face = &controller;
    else if (sameUid(iid, iid::IUnitInfo))
        face = &units;
    *obj = face;
    if (face == nullptr) return kNoInterface;
    addRef();
    return kResultOk;
}

uint32_t Component::release() {
    const uint32_t left = refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        if (handler != nullptr && handler->vtbl != nullptr) handler->vtbl->release(handler);
        delete instance;
        delete this;
    }
    return left;
}

// ---------------------------------------------------------------- the classes

namespace {

template <class Effect>
ovra::Plugin* make() {
    return new (std::nothrow) Effect();
}

// Fixed for good: hosts store them in their projects.
const ClassEntry kClasses[] = {
    {makeUid(0x4871476D, 0x56535433, 0x9E2C41A7, 0x5B0D8F16), "Gravemaw", "Fx|Pitch Shift", make<gravemaw::Gravemaw>,
     true, true},
    {makeUid(0x48714767, 0x56535433, 0x9E2C41A7, 0x5B0D8F17), "Gravemaw Gate", "Fx|Dynamics",
     make<gravemaw::GateEffect>, false, false},
};

}  // namespace

int32_t numClasses() { return static_cast<int32_t>(sizeof kClasses / sizeof kClasses[0]); }

const ClassEntry* classAt(int32_t index) { return index >= 0 && index < numClasses() ? &kClasses[index] : nullptr; }

const ClassEntry* classOf(const char* cid) {
    for (const ClassEntry& e : kClasses)
        if (sameUid(cid, e.cid)) return &e;
    return nullptr;
}

}  // namespace vst3room
