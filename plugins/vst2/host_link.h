// The block frame's questions to a VST 2.x host: the time record through the
// host callback, and the block's outgoing events as the host's event list.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

#include "framework/plugin.h"
#include "vst2/aeffect.h"

namespace vst {

class CallbackLink final : public ovra::HostLink {
public:
    // Plain C heap memory, as the effect object's: whatever allocation
    // functions the host process replaces, the pair always matches.
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size); }
    static void operator delete(void* p) noexcept { std::free(p); }

    // A null callback or record: the host is never asked.
    CallbackLink(AEffect* effect, HostCallback callback) : effect_(effect), callback_(callback) {}
    CallbackLink(const CallbackLink&) = delete;
    CallbackLink& operator=(const CallbackLink&) = delete;
    ~CallbackLink() = default;

    bool readTransport(ovra::ProcessContext& context) override;
    void sendEvents(const ovra::MidiEvent* events, int32_t count) override;

    AEffect* effect() const { return effect_; }
    HostCallback callback() const { return callback_; }

private:
    AEffect* effect_;
    HostCallback callback_;
    // Host-layout copies of the outgoing events, built at flush time; kept
    // here so that the flush never allocates.
    VstMidiEvent midiEvents_[ovra::kMaxEvents];
    VstMidiEvent* eventPointers_[ovra::kMaxEvents];
    VstEventList<ovra::kMaxEvents + 2> eventList_;
};

}  // namespace vst
