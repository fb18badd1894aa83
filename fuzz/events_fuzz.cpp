// Event delivery: arbitrary event lists through opcode 25, with null entries,
// events of other types and counts far over the 1024 the queue holds, one or
// more deliveries before a block. The queue must hold exactly the first 1024
// MIDI events in delivery order, offsets never negative, sizes 1 to 3, and
// the block must consume it.
#include "fuzz/fuzz_support.h"

namespace {

constexpr int32_t kMaxCount = 5000;

struct Fixture {
    fuzz::Effect effect;
    Fixture() { effect.dispatch(vst::op::MainsChanged, 0, 1); }
};

struct Expected {
    int32_t offset;
    uint8_t data[3];
};

uint8_t expectedSize(uint8_t status) {
    if (status == 0xF2) return 3;
    if (status == 0xF1 || status == 0xF3) return 2;
    if (status >= 0xF0) return 1;
    if (status >= 0xC0 && status <= 0xDF) return 2;
    return 3;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture f;
    fuzz::Effect& e = f.effect;
    ovra::Instance& instance = e.instance();
    fuzz::Reader in(data, size);
    std::vector<Expected> expected;

    const int deliveries = 1 + in.byte() % 3;
    for (int d = 0; d < deliveries; ++d) {
        // The count: small, over the queue's size, or negative.
        const uint8_t mode = in.byte();
        int32_t count = 0;
        switch (mode % 4) {
            case 0: count = mode / 4; break;
            case 1: count = 1000 + static_cast<int32_t>(in.u32() % (kMaxCount - 999)); break;
            case 2: count = -static_cast<int32_t>(in.u32() & 0x7FFFFFFF); break;
            default: count = static_cast<int32_t>(in.byte()); break;
        }
        const size_t slots = count > 0 ? static_cast<size_t>(count) : 0;

        // The list is allocated for exactly its count, as a host does.
        const size_t listBytes = offsetof(vst::VstEvents, events) + sizeof(vst::VstEvent*) * (slots > 0 ? slots : 1);
        auto* list = static_cast<vst::VstEvents*>(std::malloc(listBytes));
        list->numEvents = count;
        list->reserved = 0;
        std::vector<vst::VstMidiEvent> events(slots);
        // Once the input runs out, entries repeat a pattern of MIDI events.
        const uint8_t fill = in.byte();
        for (size_t i = 0; i < slots; ++i) {
            vst::VstMidiEvent& m = events[i];
            std::memset(&m, 0, sizeof m);
            const uint8_t kind = in.empty() ? static_cast<uint8_t>(i + fill) : in.byte();
            m.type = kind % 5 == 0 ? static_cast<int32_t>(in.u32() % 8) : vst::kEventTypeMidi;
            m.byteSize = static_cast<int32_t>(sizeof m);
            m.deltaFrames = in.empty() ? static_cast<int32_t>(i) - 20 : in.i32();
            m.midiData[0] = in.empty() ? static_cast<uint8_t>(0x80 + i) : in.byte();
            m.midiData[1] = in.byte();
            m.midiData[2] = in.byte();
            const bool null = kind % 7 == 3;
            fuzz::eventSlots(list)[i] = null ? nullptr : reinterpret_cast<vst::VstEvent*>(&m);
            if (!null && m.type == vst::kEventTypeMidi && expected.size() < ovra::kMaxEvents)
                expected.push_back({m.deltaFrames < 0 ? 0 : m.deltaFrames, {m.midiData[0], m.midiData[1], m.midiData[2]}});
        }
        FUZZ_CHECK(e.dispatch(vst::op::ProcessEvents, 0, 0, list) == 1);
        std::free(list);
    }

    FUZZ_CHECK(instance.numQueuedEvents() == static_cast<int32_t>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i) {
        const ovra::MidiEvent& q = instance.queuedEvent(static_cast<int32_t>(i));
        FUZZ_CHECK(q.sampleOffset == expected[i].offset);
        FUZZ_CHECK(std::memcmp(q.data, expected[i].data, 3) == 0);
        FUZZ_CHECK(q.size == expectedSize(q.data[0]));
    }

    // A block of 1 to 256 frames consumes the queue.
    const int32_t frames = 1 + in.byte();
    fuzz::AudioBuffers audio(static_cast<size_t>(frames));
    for (int c = 0; c < 2; ++c)
        for (int32_t i = 0; i < frames; ++i) audio.channel(c)[i] = 0.25f * static_cast<float>((i % 7) - 3);
    float* ins[2] = {audio.channel(0), audio.channel(1)};
    float* outs[2] = {audio.channel(2), audio.channel(3)};
    e.record()->processReplacing(e.record(), ins, outs, frames);
    FUZZ_CHECK(audio.guardsIntact());
    FUZZ_CHECK(instance.numQueuedEvents() == 0);
    for (int c = 2; c < 4; ++c)
        for (int32_t i = 0; i < frames; ++i) FUZZ_CHECK(std::isfinite(audio.channel(c)[i]));
    return 0;
}
