// The host side of one effect instance: every way in (a host interface, a
// tool, a test) drives an effect through this class and nothing else. It owns
// the effect and the instance's lifecycle (sample rate, block size, switch-on
// and off, the block frame), the incoming events, parameter edits and text
// entry, programs and the state chunk, so that each of these rules exists
// once. A host interface only translates its host's calls into these.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "framework/byte_buffer.h"
#include "framework/plugin.h"

namespace ovra {

class Instance {
public:
    // Plain C heap memory, as the effect object's.
    static void* operator new(std::size_t size) noexcept { return std::malloc(size); }
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size); }
    static void operator delete(void* p) noexcept { std::free(p); }

    // Takes the effect over (not null); the destructor deletes it.
    explicit Instance(Plugin* effect) : effect_(effect) {}
    ~Instance() { delete effect_; }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    Plugin& effect() { return *effect_; }
    const Plugin& effect() const { return *effect_; }
    const Descriptor& descriptor() const { return effect_->descriptor(); }

    // What the block frame asks of the host; null (the default) for none.
    // Not owned.
    void setHostLink(HostLink* link) { host_ = link; }
    HostLink* hostLink() const { return host_; }

    // --- Lifecycle. Host threads outside a block, unless said otherwise.
    // Either change leaves the effect unprepared until the next switch-on or
    // block; nothing is prepared by the change itself.
    void setSampleRate(double rate);
    void setBlockSize(int32_t maxFrames);
    double sampleRate() const { return sampleRate_; }
    int32_t blockSize() const { return blockSize_; }
    bool prepared() const { return prepared_.load(std::memory_order_acquire); }
    // Prepare if needed, reset, drop queued events. Every switch-on resets.
    void switchOn();
    // Switching off keeps everything as it is.
    void switchOff() {}
    // The audio thread: one block, numSamples at least 1, outputs not null.
    // Prepares on the first block (or after a change), runs a requested
    // reset, clears the outputs that are not inputs, hands the effect its
    // context and the host its outgoing events.
    void process(float** inputs, float** outputs, int32_t numSamples);
    // A program switch or a state load asked for a reset before the next block.
    bool resetPending() const { return resetPending_.load(std::memory_order_acquire); }

    // --- Incoming events, for the next block (host threads).
    // False when the queue already holds kMaxEvents.
    bool queueEvent(const MidiEvent& event);
    int32_t numQueuedEvents() const { return numInEvents_; }
    const MidiEvent& queuedEvent(int32_t i) const { return inEvents_[i]; }
    void dropQueuedEvents() { numInEvents_ = 0; }

    // --- Parameters (any host thread, also during a block).
    int32_t numParams() const { return effect_->numParams(); }
    bool validParam(int32_t index) const { return effect_->validParam(index); }
    const ParamInfo& param(int32_t index) const { return effect_->param(index); }
    float value(int32_t index) const { return effect_->value(index); }
    float plainValue(int32_t index) const { return effect_->plainValue(index); }
    // Stores a normalized value (clamped to 0..1; NaN is ignored) and reports it.
    void setNormalized(int32_t index, float normalized);
    // Stores toNormalized of a plain value (clamped to the range; NaN is
    // ignored) and reports it: how a typed number or a plain control value
    // is taken.
    void setPlain(int32_t index, float plain);
    // Text entry: the value that ParamInfo::fromText reads, taken as setPlain
    // takes it. False (and nothing changes) for text that names no value.
    bool setText(int32_t index, const char* text);
    // The text a host shows for the parameter's current value.
    std::string displayText(int32_t index);

    // --- Programs.
    // At least 1: an effect without programs has one, "Default".
    int32_t numPrograms() const;
    int32_t currentProgram() const { return currentProgram_; }
    // Sets the values the program holds and asks for a reset; a number that
    // names no program changes nothing.
    void setProgram(int32_t program);
    // The name of program k, or null when k names no program.
    const char* programName(int32_t k) const;
    // Name of the current program ("" when it is out of range).
    const char* currentProgramName() const;

    // --- State.
    // Builds the chunk, kept until the next save; false when the buffer
    // cannot grow (nothing is handed out then).
    bool saveState();
    uint8_t* stateData() { return chunk_.data(); }
    const uint8_t* stateData() const { return chunk_.data(); }
    size_t stateSize() const { return chunk_.size(); }
    // Loads a chunk. A chunk is checked whole before anything is applied: a
    // refused one changes nothing and requests no reset. Allocates nothing.
    bool loadState(const uint8_t* data, intptr_t size);
    // True when the chunk is whole and one of its records names a parameter
    // of this effect: how a way in whose format refuses another plug-in's
    // state tells the effect's chunk from the gate's. Allocates nothing.
    bool stateIsOwn(const uint8_t* data, intptr_t size) const;

private:
    // Prepares unless it is (an earlier preparation kept), while holding
    // preparing_; true when prepared after.
    bool prepareHeld(int32_t maxBlockSize);

    Plugin* effect_;
    HostLink* host_ = nullptr;
    double sampleRate_ = 44100.0;
    int32_t blockSize_ = 128;
    // Whether the effect is prepared, and whether a thread is preparing it: a
    // host may switch on while its audio thread runs a first block, and two
    // preparations at once would free the storage the other is filling. The
    // block never waits (it is silence while the other prepares); the switch
    // waits for the block's preparation.
    std::atomic<bool> prepared_{false};
    std::atomic<bool> preparing_{false};
    std::atomic<bool> resetPending_{false};
    int32_t currentProgram_ = 0;
    ByteBuffer chunk_;
    MidiEvent inEvents_[kMaxEvents] = {};
    int32_t numInEvents_ = 0;
};

}  // namespace ovra
