// One CLAP plug-in instance: the record the host holds and the extensions it
// asks for, each call translated into ovra::Instance's. Parameters are
// identified by their place in the effect's table (fixed once released) and
// carry plain values, as the LV2 control ports do. A parameter event is
// taken at its own frame: the block is cut there, so automation is
// sample-accurate; MIDI and every other event are not for these effects.
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "clap/room.h"
#include "effect/factory_presets.h"
#include "effect/gate_effect.h"
#include "effect/gravemaw.h"
#include "effect/ring_out.h"
#include "framework/instance.h"

#ifndef GRAVEMAW_VERSION_TEXT
#define GRAVEMAW_VERSION_TEXT "0"
#endif

namespace clapway {
namespace {

// A state past this is no state of these effects (theirs are a few hundred
// bytes): the load stops reading and refuses it.
constexpr size_t kMaxStateBytes = 1 << 20;

// The transport of the block being processed, for the block frame.
class TransportLink final : public ovra::HostLink {
public:
    bool readTransport(ovra::ProcessContext& ctx) override {
        if (transport == nullptr) return false;
        const clap::EventTransport& t = *transport;
        const uint32_t f = t.flags;
        ctx.playing = (f & clap::kTransportIsPlaying) != 0;
        ctx.recording = (f & clap::kTransportIsRecording) != 0;
        ctx.cycleActive = (f & clap::kTransportIsLoopActive) != 0;
        ctx.tempoValid = (f & clap::kTransportHasTempo) != 0;
        ctx.ppqValid = (f & clap::kTransportHasBeatsTimeline) != 0;
        if (ctx.tempoValid) ctx.tempo = t.tempo;
        if (ctx.ppqValid) {
            ctx.ppqPosition = static_cast<double>(t.songPosBeats) / clap::kBeatTimeFactor;
            ctx.barStartPosition = static_cast<double>(t.barStart) / clap::kBeatTimeFactor;
            ctx.cycleStart = static_cast<double>(t.loopStartBeats) / clap::kBeatTimeFactor;
            ctx.cycleEnd = static_cast<double>(t.loopEndBeats) / clap::kBeatTimeFactor;
        }
        if (f & clap::kTransportHasSecondsTimeline)
            ctx.samplePosition = static_cast<double>(t.songPosSeconds) / clap::kSecTimeFactor * ctx.sampleRate;
        if ((f & clap::kTransportHasTimeSignature) && t.tsigNum != 0 && t.tsigDenom != 0) {
            ctx.timeSigNumerator = t.tsigNum;
            ctx.timeSigDenominator = t.tsigDenom;
        }
        return true;
    }
    // These effects send nothing.
    void sendEvents(const ovra::MidiEvent*, int32_t) override {}

    const clap::EventTransport* transport = nullptr;
};

struct Kind {
    clap::PluginDescriptor descriptor;
    ovra::Plugin* (*create)();
    // Frames the instance rings on at its current settings.
    uint32_t (*tail)(const ovra::Instance&);
    // The factory presets are the effect's; the gate has none.
    bool hasPresets;
};

// Plain C heap memory, as the effect object's.
struct Room {
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size); }
    static void operator delete(void* p) noexcept { std::free(p); }

    clap::Plugin record{};
    const clap::Host* host = nullptr;
    const clap::HostParams* hostParams = nullptr;
    const clap::HostPresetLoad* hostPresetLoad = nullptr;
    const Kind* kind = nullptr;
    ovra::Instance* instance = nullptr;
    TransportLink link;
    ovra::ByteBuffer incoming;  // a state being read
    bool active = false;
    bool monoInput = false;  // the audio-ports configuration the host chose
};

Room* roomOf(const clap::Plugin* plugin) {
    return plugin != nullptr ? static_cast<Room*>(plugin->pluginData) : nullptr;
}

void copyText(char* dst, size_t capacity, const char* src) {
    if (dst == nullptr || capacity == 0) return;
    size_t n = std::strlen(src);
    if (n > capacity - 1) n = capacity - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// ---------------------------------------------------------------- the kinds

template <class Effect>
ovra::Plugin* make() {
    return new (std::nothrow) Effect();
}

uint32_t effectTail(const ovra::Instance& fx) {
    return gravemaw::hostTailFrames(fx.plainValue(gravemaw::kCrypt), fx.plainValue(gravemaw::kBypass) >= 0.5f,
                                    fx.sampleRate());
}
// Silence in gives silence out at once: hold and release act on the gain only.
uint32_t gateTail(const ovra::Instance&) { return 0; }

const char* const kEffectFeatures[] = {"audio-effect", "pitch-shifter", "distortion", "stereo", "mono", nullptr};
const char* const kGateFeatures[] = {"audio-effect", "gate", "stereo", "mono", nullptr};

const Kind kKinds[] = {
    {{clap::kVersion, "example.hollowquill.gravemaw", "Gravemaw", "Hollowquill", "", "", "", GRAVEMAW_VERSION_TEXT,
      "A voice into one of twelve dark characters: pitch-shifted heads, throat filters, drive, a crypt echo and a "
      "horde of copies.",
      kEffectFeatures},
     make<gravemaw::Gravemaw>, effectTail, true},
    {{clap::kVersion, "example.hollowquill.gravemaw.gate", "Gravemaw Gate", "Hollowquill", "", "", "",
      GRAVEMAW_VERSION_TEXT,
      "A noise gate for the voice in front of Gravemaw: no latency, a threshold with hysteresis, hold and release; "
      "off until switched on.",
      kGateFeatures},
     make<gravemaw::GateEffect>, gateTail, false},
};
constexpr uint32_t kNumKinds = sizeof kKinds / sizeof kKinds[0];

// ---------------------------------------------------------------- parameters

bool validId(const ovra::Instance& fx, clap::Id id) {
    return id < static_cast<uint32_t>(fx.numParams());
}

// A plain value from the host, in the parameter's range before it becomes a
// float (a double beyond a float's range has no float); NaN is left out.
void applyParam(ovra::Instance& fx, clap::Id id, double value) {
    if (!validId(fx, id) || std::isnan(value)) return;
    const ovra::ParamInfo& info = fx.param(static_cast<int32_t>(id));
    const double lo = info.minValue < info.maxValue ? info.minValue : info.maxValue;
    const double hi = info.minValue < info.maxValue ? info.maxValue : info.minValue;
    fx.setPlain(static_cast<int32_t>(id), static_cast<float>(value < lo ? lo : (value > hi ? hi : value)));
}

// The parameter change an event carries, if it is one (of the core space,
// as long as its record).
bool paramChange(const clap::EventHeader* e, clap::Id& id, double& value) {
    if (e == nullptr || e->spaceId != clap::kCoreEventSpace || e->type != clap::kEventParamValue ||
        e->size < sizeof(clap::EventParamValue))
        return false;
    const auto* p = reinterpret_cast<const clap::EventParamValue*>(e);
    id = p->paramId;
    value = p->value;
    return true;
}

uint32_t eventCount(const clap::InputEvents* in) {
    return in != nullptr && in->size != nullptr && in->get != nullptr ? in->size(in) : 0;
}

uint32_t paramsCount(const clap::Plugin* plugin) {
    Room* r = roomOf(plugin);
    return r != nullptr ? static_cast<uint32_t>(r->instance->numParams()) : 0;
}

bool paramsGetInfo(const clap::Plugin* plugin, uint32_t index, clap::ParamInfo* out) {
    Room* r = roomOf(plugin);
    if (r == nullptr || out == nullptr || !validId(*r->instance, index)) return false;
    const ovra::ParamInfo& info = r->instance->param(static_cast<int32_t>(index));
    std::memset(out, 0, sizeof *out);
    out->id = index;
    uint32_t flags = info.automatable ? clap::kParamIsAutomatable : 0;
    switch (info.kind) {
        case ovra::ParamKind::Choice:
            flags |= clap::kParamIsStepped | clap::kParamIsEnum;
            break;
        case ovra::ParamKind::Integer:
        case ovra::ParamKind::Toggle:
            flags |= clap::kParamIsStepped;
            break;
        case ovra::ParamKind::Continuous:
            break;
    }
    if (info.kind == ovra::ParamKind::Toggle && info.id == "bypass") flags |= clap::kParamIsBypass;
    out->flags = flags;
    copyText(out->name, sizeof out->name, info.name.c_str());
    out->minValue = info.minValue;
    out->maxValue = info.maxValue;
    out->defaultValue = info.defaultValue;
    return true;
}

bool paramsGetValue(const clap::Plugin* plugin, clap::Id id, double* out) {
    Room* r = roomOf(plugin);
    if (r == nullptr || out == nullptr || !validId(*r->instance, id)) return false;
    *out = r->instance->plainValue(static_cast<int32_t>(id));
    return true;
}

// The framework's text of the value (the effect's own where it has one),
// then the unit, since a CLAP host shows no unit beside it.
bool paramsValueToText(const clap::Plugin* plugin, clap::Id id, double value, char* out, uint32_t capacity) {
    Room* r = roomOf(plugin);
    if (r == nullptr || out == nullptr || capacity == 0 || !validId(*r->instance, id) || std::isnan(value))
        return false;
    const int32_t index = static_cast<int32_t>(id);
    const ovra::ParamInfo& info = r->instance->param(index);
    const float plain = static_cast<float>(value < -FLT_MAX ? -FLT_MAX : (value > FLT_MAX ? FLT_MAX : value));
    std::string text;
    if (!r->instance->effect().formatParameterText(index, text, plain)) text = info.toText(plain);
    if (!info.unit.empty()) text += " " + info.unit;
    copyText(out, capacity, text.c_str());
    return true;
}

// The framework's one text rule (a list entry by its name, a number as the
// text entry reads it, with or without the unit after it), then the value
// the effect takes for it: a stepped one on its step, any in its range.
bool paramsTextToValue(const clap::Plugin* plugin, clap::Id id, const char* text, double* out) {
    Room* r = roomOf(plugin);
    if (r == nullptr || text == nullptr || out == nullptr || !validId(*r->instance, id)) return false;
    const ovra::ParamInfo& info = r->instance->param(static_cast<int32_t>(id));
    float plain = 0.0f;
    if (!info.fromText(text, plain)) return false;
    if (info.kind != ovra::ParamKind::Continuous) {
        plain = info.toPlain(info.toNormalized(plain));
    } else {
        const float lo = info.minValue < info.maxValue ? info.minValue : info.maxValue;
        const float hi = info.minValue < info.maxValue ? info.maxValue : info.minValue;
        plain = plain < lo ? lo : (plain > hi ? hi : plain);
    }
    *out = plain;
    return true;
}

// Outside processing: the events' changes, all at once.
void paramsFlush(const clap::Plugin* plugin, const clap::InputEvents* in, const clap::OutputEvents*) {
    Room* r = roomOf(plugin);
    if (r == nullptr) return;
    const uint32_t n = eventCount(in);
    for (uint32_t i = 0; i < n; ++i) {
        clap::Id id;
        double value;
        if (paramChange(in->get(in, i), id, value)) applyParam(*r->instance, id, value);
    }
}

const clap::PluginParams kParams = {paramsCount, paramsGetInfo, paramsGetValue, paramsValueToText, paramsTextToValue,
                                    paramsFlush};

// ---------------------------------------------------------------- audio ports

uint32_t portsCount(const clap::Plugin* plugin, bool) { return roomOf(plugin) != nullptr ? 1 : 0; }

bool portsGet(const clap::Plugin* plugin, uint32_t index, bool isInput, clap::AudioPortInfo* out) {
    Room* r = roomOf(plugin);
    if (r == nullptr || index != 0 || out == nullptr) return false;
    std::memset(out, 0, sizeof *out);
    const bool mono = isInput && r->monoInput;
    out->id = 0;
    copyText(out->name, sizeof out->name, isInput ? "Input" : "Output");
    out->flags = clap::kAudioPortIsMain;
    out->channelCount = mono ? 1 : 2;
    out->portType = mono ? clap::kPortMono : clap::kPortStereo;
    // The stereo pair may share buffers; a mono input has no partner of its width.
    out->inPlacePair = r->monoInput ? clap::kInvalidId : 0;
    return true;
}

const clap::PluginAudioPorts kAudioPorts = {portsCount, portsGet};

// Stereo in and out, or a mono input (fed to both sides) with stereo out.
uint32_t configsCount(const clap::Plugin* plugin) { return roomOf(plugin) != nullptr ? 2 : 0; }

bool configsGet(const clap::Plugin* plugin, uint32_t index, clap::AudioPortsConfig* out) {
    if (roomOf(plugin) == nullptr || index > 1 || out == nullptr) return false;
    std::memset(out, 0, sizeof *out);
    out->id = index;
    copyText(out->name, sizeof out->name, index == 0 ? "Stereo" : "Mono in, stereo out");
    out->inputPortCount = 1;
    out->outputPortCount = 1;
    out->hasMainInput = true;
    out->mainInputChannelCount = index == 0 ? 2 : 1;
    out->mainInputPortType = index == 0 ? clap::kPortStereo : clap::kPortMono;
    out->hasMainOutput = true;
    out->mainOutputChannelCount = 2;
    out->mainOutputPortType = clap::kPortStereo;
    return true;
}

bool configsSelect(const clap::Plugin* plugin, clap::Id id) {
    Room* r = roomOf(plugin);
    if (r == nullptr || r->active || id > 1) return false;
    r->monoInput = id == 1;
    return true;
}

const clap::PluginAudioPortsConfig kAudioPortsConfig = {configsCount, configsGet, configsSelect};

// ---------------------------------------------------------------- state, latency, tail

// The framework's chunk, the same bytes as the VST 2.x chunk.
bool stateSave(const clap::Plugin* plugin, const clap::OutputStream* stream) {
    Room* r = roomOf(plugin);
    if (r == nullptr || stream == nullptr || stream->write == nullptr || !r->instance->saveState()) return false;
    const uint8_t* data = r->instance->stateData();
    uint64_t left = r->instance->stateSize();
    while (left != 0) {
        const int64_t n = stream->write(stream, data, left);
        if (n <= 0 || static_cast<uint64_t>(n) > left) return false;
        data += n;
        left -= static_cast<uint64_t>(n);
    }
    return true;
}

// Read whole (bounded) and checked before anything is applied: a stream
// that fails, one past the bound, a chunk cut short or another plug-in's
// changes nothing.
bool stateLoad(const clap::Plugin* plugin, const clap::InputStream* stream) {
    Room* r = roomOf(plugin);
    if (r == nullptr || stream == nullptr || stream->read == nullptr) return false;
    ovra::ByteBuffer& in = r->incoming;
    in.clear();
    uint8_t piece[4096];
    for (;;) {
        const int64_t n = stream->read(stream, piece, sizeof piece);
        if (n < 0 || static_cast<uint64_t>(n) > sizeof piece) return false;
        if (n == 0) break;
        if (static_cast<size_t>(n) > kMaxStateBytes - in.size() || !in.append(piece, static_cast<size_t>(n)))
            return false;
    }
    const auto size = static_cast<intptr_t>(in.size());
    if (!r->instance->stateIsOwn(in.data(), size) || !r->instance->loadState(in.data(), size)) return false;
    if (r->hostParams != nullptr && r->hostParams->rescan != nullptr)
        r->hostParams->rescan(r->host, clap::kParamRescanValues);
    return true;
}

const clap::PluginState kState = {stateSave, stateLoad};

// A factory preset by the key the discovery gave (its file-name form):
// every parameter it lists at its value, every other at its default, so
// that nothing of the last setting stays, as the LV2 presets do. Like a
// value the host sets, it changes no signal state.
bool presetFromLocation(const clap::Plugin* plugin, uint32_t kind, const char* location, const char* key) {
    Room* r = roomOf(plugin);
    if (r == nullptr) return false;
    const gravemaw::FactoryPreset* preset = nullptr;
    if (kind == clap::kPresetLocationPlugin && location == nullptr && key != nullptr)
        for (size_t k = 0; k < gravemaw::kNumFactoryPresets; ++k)
            if (std::strcmp(gravemaw::kFactoryPresets[k].slug, key) == 0) preset = &gravemaw::kFactoryPresets[k];
    const clap::HostPresetLoad* host = r->hostPresetLoad;
    if (preset == nullptr) {
        if (host != nullptr && host->onError != nullptr)
            host->onError(r->host, kind, location, key, 0, "no factory preset of Gravemaw has this key");
        return false;
    }
    ovra::Instance& fx = *r->instance;
    for (int32_t i = 0; i < fx.numParams(); ++i) {
        float value = fx.param(i).defaultValue;
        for (size_t v = 0; v < preset->numValues; ++v)
            if (preset->values[v].param == i) value = preset->values[v].plain;
        fx.setPlain(i, value);
    }
    if (r->hostParams != nullptr && r->hostParams->rescan != nullptr)
        r->hostParams->rescan(r->host, clap::kParamRescanValues);
    if (host != nullptr && host->loaded != nullptr) host->loaded(r->host, kind, location, key);
    return true;
}

const clap::PluginPresetLoad kPresetLoad = {presetFromLocation};

uint32_t latencyGet(const clap::Plugin* plugin) {
    Room* r = roomOf(plugin);
    return r != nullptr ? static_cast<uint32_t>(r->instance->descriptor().latency) : 0;
}
const clap::PluginLatency kLatency = {latencyGet};

uint32_t tailGet(const clap::Plugin* plugin) {
    Room* r = roomOf(plugin);
    return r != nullptr ? r->kind->tail(*r->instance) : 0;
}
const clap::PluginTail kTail = {tailGet};

// ---------------------------------------------------------------- the record

bool init(const clap::Plugin* plugin) {
    Room* r = roomOf(plugin);
    if (r == nullptr) return false;
    if (r->host->getExtension == nullptr) return true;
    r->hostParams = static_cast<const clap::HostParams*>(r->host->getExtension(r->host, clap::kExtParams));
    if (r->kind->hasPresets) {
        const void* load = r->host->getExtension(r->host, clap::kExtPresetLoad);
        if (load == nullptr) load = r->host->getExtension(r->host, clap::kExtPresetLoadCompat);
        r->hostPresetLoad = static_cast<const clap::HostPresetLoad*>(load);
    }
    return true;
}

void destroy(const clap::Plugin* plugin) {
    Room* r = roomOf(plugin);
    if (r == nullptr) return;
    delete r->instance;
    delete r;
}

// The only call after creation that allocates: the effect's storage at the
// host's rate.
bool activate(const clap::Plugin* plugin, double rate, uint32_t minFrames, uint32_t maxFrames) {
    Room* r = roomOf(plugin);
    if (r == nullptr || r->active || !(rate > 0.0) || !std::isfinite(rate) || maxFrames == 0 || minFrames > maxFrames)
        return false;
    ovra::Instance& fx = *r->instance;
    fx.setSampleRate(rate);
    fx.setBlockSize(maxFrames > INT32_MAX ? INT32_MAX : static_cast<int32_t>(maxFrames));
    fx.switchOn();
    if (!fx.prepared()) return false;
    r->active = true;
    return true;
}

void deactivate(const clap::Plugin* plugin) {
    Room* r = roomOf(plugin);
    if (r == nullptr || !r->active) return;
    r->active = false;
    r->instance->switchOff();
}

bool startProcessing(const clap::Plugin* plugin) {
    Room* r = roomOf(plugin);
    return r != nullptr && r->active;
}

void stopProcessing(const clap::Plugin*) {}

// As switching on: the signal state is cleared, the settings stay. The
// instance is prepared while active, so nothing is allocated.
void reset(const clap::Plugin* plugin) {
    Room* r = roomOf(plugin);
    if (r != nullptr && r->active && r->instance->prepared()) r->instance->switchOn();
}

// Frames [from, to) of the block, in pieces the framework's count holds.
void run(ovra::Instance& fx, float* const* ins, float* const* outs, uint32_t from, uint32_t to) {
    while (from < to) {
        const uint32_t n = to - from < INT32_MAX ? to - from : INT32_MAX;
        float* inputs[2] = {ins[0] != nullptr ? ins[0] + from : nullptr, ins[1] != nullptr ? ins[1] + from : nullptr};
        float* outputs[2] = {outs[0] + from, outs[1] + from};
        fx.process(ins[0] != nullptr ? inputs : nullptr, outputs, static_cast<int32_t>(n));
        from += n;
    }
}

// The main output's two sides (one channel serves both); false without one.
bool outputsOf(const clap::Process& p, float** outs) {
    if (p.audioOutputsCount == 0 || p.audioOutputs == nullptr) return false;
    const clap::AudioBuffer& b = p.audioOutputs[0];
    if (b.data32 == nullptr || b.channelCount == 0 || b.data32[0] == nullptr) return false;
    outs[0] = b.data32[0];
    outs[1] = b.channelCount >= 2 ? b.data32[1] : b.data32[0];
    return outs[1] != nullptr;
}

// The main input's two sides: a mono input feeds both, no input is silence.
void inputsOf(const clap::Process& p, float** ins) {
    ins[0] = ins[1] = nullptr;
    if (p.audioInputsCount == 0 || p.audioInputs == nullptr) return;
    const clap::AudioBuffer& b = p.audioInputs[0];
    if (b.data32 == nullptr || b.channelCount == 0 || b.data32[0] == nullptr) return;
    ins[0] = b.data32[0];
    ins[1] = b.channelCount >= 2 && b.data32[1] != nullptr ? b.data32[1] : b.data32[0];
}

// The audio thread: allocates, locks and asks the host nothing. A block
// outside activation, or without an output to write, is an error the host
// is told of; a block longer than announced runs (nothing in the effects
// depends on the announced length).
clap::ProcessStatus process(const clap::Plugin* plugin, const clap::Process* p) {
    Room* r = roomOf(plugin);
    if (r == nullptr || p == nullptr || !r->active) return clap::kProcessError;
    float* outs[2] = {nullptr, nullptr};
    float* ins[2];
    if (p->framesCount != 0 && !outputsOf(*p, outs)) return clap::kProcessError;
    inputsOf(*p, ins);
    ovra::Instance& fx = *r->instance;
    r->link.transport = p->transport;

    const uint32_t frames = p->framesCount;
    uint32_t done = 0;
    const clap::InputEvents* in = p->inEvents;
    const uint32_t n = eventCount(in);
    for (uint32_t i = 0; i < n; ++i) {
        const clap::EventHeader* e = in->get(in, i);
        clap::Id id;
        double value;
        // Only a change the effect takes cuts the block.
        if (!paramChange(e, id, value) || !validId(fx, id) || std::isnan(value)) continue;
        // The host sends events in time order; one out of order or past the
        // block is taken where the block has got to.
        const uint32_t at = e->time < frames ? e->time : frames;
        if (at > done) {
            run(fx, ins, outs, done, at);
            done = at;
        }
        applyParam(fx, id, value);
    }
    if (done < frames) run(fx, ins, outs, done, frames);
    r->link.transport = nullptr;
    return clap::kProcessContinue;
}

const void* getExtension(const clap::Plugin* plugin, const char* id) {
    Room* r = roomOf(plugin);
    if (r == nullptr || id == nullptr) return nullptr;
    if (std::strcmp(id, clap::kExtAudioPorts) == 0) return &kAudioPorts;
    if (std::strcmp(id, clap::kExtAudioPortsConfig) == 0) return &kAudioPortsConfig;
    if (std::strcmp(id, clap::kExtParams) == 0) return &kParams;
    if (std::strcmp(id, clap::kExtState) == 0) return &kState;
    if (std::strcmp(id, clap::kExtLatency) == 0) return &kLatency;
    if (std::strcmp(id, clap::kExtTail) == 0) return &kTail;
    if (r->kind->hasPresets &&
        (std::strcmp(id, clap::kExtPresetLoad) == 0 || std::strcmp(id, clap::kExtPresetLoadCompat) == 0))
        return &kPresetLoad;
    return nullptr;
}

void onMainThread(const clap::Plugin*) {}

}  // namespace

uint32_t pluginCount() { return kNumKinds; }

const clap::PluginDescriptor* descriptorAt(uint32_t index) {
    return index < kNumKinds ? &kKinds[index].descriptor : nullptr;
}

const clap::Plugin* createPlugin(const clap::Host* host, const char* pluginId) {
    if (host == nullptr || pluginId == nullptr || !clap::compatible(host->clapVersion)) return nullptr;
    const Kind* kind = nullptr;
    for (const Kind& k : kKinds)
        if (std::strcmp(k.descriptor.id, pluginId) == 0) kind = &k;
    if (kind == nullptr) return nullptr;

    auto* r = new (std::nothrow) Room();
    ovra::Plugin* effect = r != nullptr ? kind->create() : nullptr;
    auto* instance = effect != nullptr ? new (std::nothrow) ovra::Instance(effect) : nullptr;
    if (instance == nullptr) {
        delete effect;
        delete r;
        return nullptr;
    }
    r->host = host;
    r->kind = kind;
    r->instance = instance;
    instance->setHostLink(&r->link);
    clap::Plugin& rec = r->record;
    rec.desc = &kind->descriptor;
    rec.pluginData = r;
    rec.init = init;
    rec.destroy = destroy;
    rec.activate = activate;
    rec.deactivate = deactivate;
    rec.startProcessing = startProcessing;
    rec.stopProcessing = stopProcessing;
    rec.reset = reset;
    rec.process = process;
    rec.getExtension = getExtension;
    rec.onMainThread = onMainThread;
    return &rec;
}

}  // namespace clapway
