// The framework's base class of every effect: what the effect author writes
// (identity, capabilities, parameter descriptors, programs and the hooks).
// The host side of an instance (lifecycle, values, text entry, programs,
// state) is framework/instance.h; what the block frame needs from the host
// during a block it asks through the HostLink a host interface installs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "framework/byte_buffer.h"
#include "framework/param_info.h"

// ovra: the namespace of the audio framework, the layer between one effect
// and the ways a host reaches it. It knows no particular effect (Gravemaw's
// code, namespace gravemaw, is built on it) and no particular host interface
// (vst2/ and lv2/ translate their host's calls into ovra::Instance's). Every
// framework header declares its parts in it.
namespace ovra {

constexpr int32_t kMaxEvents = 1024;

struct MidiEvent {
    int32_t sampleOffset;  // within the block, never negative
    uint8_t data[3];       // status byte and two data bytes
    uint8_t size;          // message length 1..3
};

struct Program {
    std::string name;
    std::vector<float> values;  // plain values, index for index with params
};

struct ProcessContext {
    float** inputs;       // may be null
    float** outputs;
    int32_t numInputs;    // the effect's declared counts
    int32_t numOutputs;
    int32_t numSamples;   // at least 1
    const MidiEvent* events;
    int32_t numEvents;
    double sampleRate;
    bool hasTransport;
    bool playing;
    bool recording;
    bool cycleActive;
    bool tempoValid;
    bool ppqValid;
    double tempo;
    double ppqPosition;
    double barStartPosition;
    double cycleStart;
    double cycleEnd;
    double samplePosition;
    int32_t timeSigNumerator;
    int32_t timeSigDenominator;
};

// What the block frame asks of the host during a block. A host interface that
// can answer installs one per instance; without one a block has no transport
// and outgoing events are dropped. Both calls come from the audio thread and
// must not allocate, lock or block.
class HostLink {
public:
    // Fills the transport fields of the context (the defaults are in place);
    // false when the host tells nothing, which leaves the context unchanged.
    virtual bool readTransport(ProcessContext& context) = 0;
    // Hands the block's outgoing events to the host (count 1..kMaxEvents).
    virtual void sendEvents(const MidiEvent* events, int32_t count) = 0;

protected:
    ~HostLink() = default;
};

// The identity and capabilities an effect declares once, in its constructor.
struct Descriptor {
    const char* name = "";
    const char* vendor = "";
    int32_t uniqueId = 0;
    int32_t version = 0;
    bool isSynth = false;
    int32_t numInputs = 2;
    int32_t numOutputs = 2;
    bool receivesMidi = false;
    bool sendsMidi = false;
    int32_t latency = 0;
    int32_t tailSize = 0;
};

class Instance;

// The effect author's side: the descriptors (identity, parameters, programs)
// and the hooks. Everything a host changes goes through the Instance that
// owns the effect; the effect reads its current values here.
class Plugin {
public:
    // An effect object lives in plain C heap memory, whatever allocation
    // functions the host process provides or replaces: new answers null when
    // memory runs out (no exception, no abort), and delete frees it.
    static void* operator new(std::size_t size) noexcept { return std::malloc(size); }
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size); }
    static void operator delete(void* p) noexcept { std::free(p); }

    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    // Frees the value cells, programs and descriptors. Runs on the host's
    // close request, never during a block.
    virtual ~Plugin();

    // The hooks. The framework's thread of the switch-on, or the audio thread
    // at the start of a block. May allocate. Returns false when the effect
    // could not get what it needs; the framework then stays unprepared and
    // tries again later.
    virtual bool prepare(double sampleRate, int32_t maxBlockSize);
    // Same threads as prepare. Clears signal state; must not allocate.
    virtual void reset();
    // Audio thread, once per block. Must not allocate, lock or block.
    virtual void process(ProcessContext& context) = 0;
    // The thread that changed the value (any host thread, also during a block).
    virtual void parameterChanged(int32_t index, float plainValue);
    // Host thread of a state save; may allocate. Bytes appended follow the
    // parameter records in the chunk.
    virtual void saveExtraState(ByteBuffer& out);
    // Host thread of a state load, only with a non-empty extra block.
    virtual void loadExtraState(const uint8_t* data, uint32_t size);
    // Host thread of a text query; true means `text` is the display text.
    virtual bool formatParameterText(int32_t index, std::string& text, float plainValue);

    // The descriptors, as the constructor left them.
    const Descriptor& descriptor() const { return descriptor_; }
    const std::vector<ParamInfo>& params() const { return params_; }
    const ParamInfo& param(int32_t index) const { return params_[static_cast<size_t>(index)]; }
    const std::vector<Program>& programs() const { return programs_; }
    int32_t numParams() const { return static_cast<int32_t>(params_.size()); }
    bool validParam(int32_t index) const { return index >= 0 && index < numParams(); }

    // The current values (any thread; no allocation, no lock).
    float value(int32_t index) const { return values_[static_cast<size_t>(index)]->load(std::memory_order_relaxed); }
    float plainValue(int32_t index) const { return param(index).toPlain(value(index)); }

protected:
    Plugin() = default;

    // Constructor only: the identity and capabilities.
    Descriptor& describe() { return descriptor_; }
    // Constructor only: appends the descriptor and a cell holding its
    // normalized default; returns the new index.
    int32_t addParameter(const ParamInfo& info);
    // Constructor only: a program, its plain values index for index with the
    // parameters.
    void addProgram(Program program);
    // During process: queues an outgoing event for the host (kept only when
    // the effect declares that it sends MIDI); false when the block's list is full.
    bool sendEvent(const MidiEvent& event);

private:
    friend class Instance;

    Descriptor descriptor_;
    std::vector<ParamInfo> params_;
    std::vector<std::atomic<float>*> values_;  // each cell allocated by itself
    std::vector<Program> programs_;
    MidiEvent outEvents_[kMaxEvents] = {};
    int32_t numOutEvents_ = 0;
};

}  // namespace ovra
