// The dispatcher: arbitrary sequences of opcodes, indices, values, pointers
// and options, mixed with parameter writes and audio blocks. Every text and
// record goes into a host buffer of exactly the documented size with guard
// bytes around it that must stay untouched; requests that write nothing must
// leave their buffer as it was; audio stays finite and inside its buffers.
#include <climits>
#include <memory>

#include "fuzz/fuzz_support.h"

namespace {

// Bytes the host provides for each writing opcode: the text limit plus the
// NUL, or the record's size.
size_t outputSize(int32_t opcode) {
    switch (opcode) {
        case vst::op::GetProgramName:
        case vst::op::GetProgramNameIndexed:
            return 25;
        case vst::op::GetParamLabel:
        case vst::op::GetParamDisplay:
        case vst::op::GetParamName:
            return 32;
        case vst::op::GetEffectName:
            return 33;
        case vst::op::GetVendorString:
        case vst::op::GetProductString:
            return 65;
        case vst::op::GetInputProperties:
        case vst::op::GetOutputProperties:
            return sizeof(vst::VstPinProperties);
        case vst::op::GetParameterProperties:
            return sizeof(vst::VstParameterProperties);
        default:
            return 0;
    }
}

bool isText(int32_t opcode) {
    return opcode == vst::op::GetProgramName || opcode == vst::op::GetProgramNameIndexed ||
           opcode == vst::op::GetParamLabel || opcode == vst::op::GetParamDisplay ||
           opcode == vst::op::GetParamName || opcode == vst::op::GetEffectName ||
           opcode == vst::op::GetVendorString || opcode == vst::op::GetProductString;
}

int32_t pickIndex(fuzz::Reader& in) {
    const uint8_t b = in.byte();
    if (b % 16 < 13) return static_cast<int32_t>(b % 16) - 1;  // -1 .. 11
    return in.i32();
}

intptr_t pickValue(fuzz::Reader& in) {
    static const intptr_t kValues[] = {0, 1, -1, 2, 5, 64, 4096, INT32_MAX, INT32_MIN, INTPTR_MAX, INTPTR_MIN};
    const uint8_t b = in.byte();
    constexpr uint8_t n = sizeof kValues / sizeof kValues[0];
    if (b % 16 < n) return kValues[b % 16];
    return static_cast<intptr_t>(in.i32());
}

// A NUL-terminated text of up to 48 bytes in a block of exactly its size.
char* takeText(fuzz::Reader& in) {
    const std::vector<uint8_t> b = in.bytes(in.byte() % 49);
    char* t = static_cast<char*>(std::malloc(b.size() + 1));
    if (!b.empty()) std::memcpy(t, b.data(), b.size());
    t[b.size()] = '\0';
    return t;
}

void processBlock(fuzz::Effect& e, fuzz::Reader& in) {
    const uint8_t mode = in.byte();
    // Mostly short blocks; now and then none, a negative count, or a long one.
    int32_t frames = 1 + mode % 64;
    if (mode >= 250) frames = mode == 250 ? 0 : mode == 251 ? -7 : 1024 + (mode - 252) * 1000;
    const size_t n = frames > 0 ? static_cast<size_t>(frames) : 1;
    fuzz::AudioBuffers audio(n);
    const float amplitude = static_cast<float>(in.byte()) / 64.0f;  // up to about 4
    for (int c = 0; c < 2; ++c)
        for (size_t i = 0; i < n; ++i)
            audio.channel(c)[i] = amplitude * std::sin(0.01f * static_cast<float>(i * (c + 3)));
    for (int c = 2; c < 4; ++c)
        for (size_t i = 0; i < n; ++i) audio.channel(c)[i] = 7.0f;
    const uint8_t layout = in.byte() % 6;
    float* ins[2] = {audio.channel(0), audio.channel(1)};
    float* outs[2] = {audio.channel(2), audio.channel(3)};
    float** inArray = ins;
    if (layout == 1) inArray = nullptr;
    if (layout == 2) ins[0] = nullptr;
    if (layout == 3) ins[1] = nullptr;
    if (layout == 4) {  // one buffer for everything
        for (size_t i = 0; i < n; ++i) audio.channel(2)[i] = audio.channel(0)[i];
        ins[0] = ins[1] = outs[0] = outs[1] = audio.channel(2);
    }
    std::vector<float> copies[4];
    for (int c = 0; c < 4; ++c) copies[c].assign(audio.channel(c), audio.channel(c) + n);

    e.record()->processReplacing(e.record(), inArray, outs, frames);
    FUZZ_CHECK(audio.guardsIntact());
    // No frames: nothing written at all. Otherwise the inputs stay as they were.
    for (int c = 0; c < (frames < 1 ? 4 : layout == 4 ? 0 : 2); ++c)
        FUZZ_CHECK(std::memcmp(copies[c].data(), audio.channel(c), n * sizeof(float)) == 0);
    if (frames < 1) return;
    // Either limited to 0.995 or the dry input scaled by Output (at most 1).
    const float bound = amplitude > 0.995f ? amplitude : 0.995f;
    for (int c = 2; c < (layout == 4 ? 3 : 4); ++c)
        for (size_t i = 0; i < n; ++i) {
            const float v = audio.channel(c)[i];
            FUZZ_CHECK(std::isfinite(v));
            FUZZ_CHECK(std::fabs(v) <= bound);
        }
}

void request(std::unique_ptr<fuzz::Effect>& holder, int32_t opcode, fuzz::Reader& in) {
    fuzz::Effect& e = *holder;
    const int32_t index = pickIndex(in);
    const intptr_t value = pickValue(in);
    const float opt = in.byte() < 128 ? static_cast<float>(in.byte()) * 1000.0f : in.f32();
    const bool nullPtr = in.byte() % 8 == 0;

    switch (opcode) {
        case vst::op::Close:
            // The host's last call on the instance; the sequence goes on with a new one.
            holder.reset();
            holder = std::make_unique<fuzz::Effect>();
            return;
        case vst::op::GetChunk: {
            void* slot = nullptr;
            const intptr_t n = e.dispatch(opcode, index, value, nullPtr ? nullptr : &slot, opt);
            if (nullPtr) {
                FUZZ_CHECK(n == 0);
                return;
            }
            FUZZ_CHECK(n > 0 && slot != nullptr);
            // The effect's own chunk always loads back.
            const std::vector<uint8_t> copy(static_cast<uint8_t*>(slot), static_cast<uint8_t*>(slot) + n);
            FUZZ_CHECK(e.loadChunk(copy.data(), copy.size(), n) == 1);
            return;
        }
        case vst::op::SetChunk: {
            const std::vector<uint8_t> bytes = in.bytes(static_cast<size_t>(in.byte()) * 2);
            // The announced size never exceeds the bytes; it may be negative.
            const uint8_t how = in.byte() % 4;
            const intptr_t announced = how == 0 ? -static_cast<intptr_t>(bytes.size()) - 1
                                       : how == 1 ? static_cast<intptr_t>(bytes.size() / 2)
                                                  : static_cast<intptr_t>(bytes.size());
            if (nullPtr) {
                FUZZ_CHECK(e.dispatch(opcode, index, announced, nullptr, opt) == 0);
                return;
            }
            const intptr_t r = e.loadChunk(bytes.data(), bytes.size(), announced);
            FUZZ_CHECK(r == 0 || r == 1);
            return;
        }
        case vst::op::ProcessEvents: {
            const int32_t count = static_cast<int32_t>(in.byte()) * 8;
            const size_t slots = static_cast<size_t>(count);
            auto* list = static_cast<vst::VstEvents*>(
                std::malloc(offsetof(vst::VstEvents, events) + sizeof(vst::VstEvent*) * (slots + 1)));
            list->numEvents = count;
            list->reserved = 0;
            std::vector<vst::VstMidiEvent> events(slots);
            for (size_t i = 0; i < slots; ++i) {
                std::memset(&events[i], 0, sizeof events[i]);
                events[i].type = vst::kEventTypeMidi;
                events[i].deltaFrames = static_cast<int32_t>(i) - 3;
                events[i].midiData[0] = static_cast<uint8_t>(0x90 + i);
                fuzz::eventSlots(list)[i] = i % 5 == 4 ? nullptr : reinterpret_cast<vst::VstEvent*>(&events[i]);
            }
            FUZZ_CHECK(e.dispatch(opcode, index, value, nullPtr ? nullptr : list, opt) == 1);
            std::free(list);
            FUZZ_CHECK(e.instance().numQueuedEvents() >= 0 && e.instance().numQueuedEvents() <= ovra::kMaxEvents);
            return;
        }
        case vst::op::String2Parameter:
        case vst::op::CanDo: {
            char* text = takeText(in);
            const intptr_t r = e.dispatch(opcode, index, value, nullPtr ? nullptr : text, opt);
            std::free(text);
            FUZZ_CHECK(r >= -1 && r <= 1);
            return;
        }
        default:
            break;
    }

    const size_t size = outputSize(opcode);
    // Requests that write nothing get a scratch buffer that must stay as it was.
    fuzz::Guarded buf(size != 0 ? size : 256);
    const intptr_t r = e.dispatch(opcode, index, value, nullPtr ? nullptr : buf.body(), opt);
    FUZZ_CHECK(buf.guardsIntact());
    if (size == 0 || nullPtr) {
        FUZZ_CHECK(buf.untouched());
    } else if (isText(opcode) && !buf.untouched()) {
        FUZZ_CHECK(buf.terminated());
    }
    if (opcode == vst::op::SetProgram || opcode == vst::op::GetProgram) FUZZ_CHECK(e.instance().currentProgram() == 0);
    (void)r;
}


// One instance serves input after input: creating and preparing one per
// input spends most of the time on the delay lines. Each input starts it in
// a state that answers as a new instance does: default cells, the default
// rate and block size, no queued events, and a reset before the next block
// (a prepare only when the last input left it unprepared or at another rate).
// Only a close request makes a new one.
struct Fixture {
    std::unique_ptr<fuzz::Effect> effect = std::make_unique<fuzz::Effect>();
    std::vector<uint8_t> defaults = effect->saveChunk();
    void restart() {
        fuzz::Effect& e = *effect;
        ovra::Instance& p = e.instance();
        FUZZ_CHECK(e.loadChunk(defaults.data(), defaults.size(), static_cast<intptr_t>(defaults.size())) == 1);
        if (p.sampleRate() != 44100.0) e.dispatch(vst::op::SetSampleRate, 0, 0, nullptr, 44100.0f);
        if (p.blockSize() != 128) e.dispatch(vst::op::SetBlockSize, 0, 128);  // a long block raises it
        p.dropQueuedEvents();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture f;
    f.restart();
    fuzz::Reader in(data, size);
    std::unique_ptr<fuzz::Effect>& holder = f.effect;
    for (int step = 0; step < 64 && !in.empty(); ++step) {
        const uint8_t sel = in.byte();
        fuzz::Effect& e = *holder;
        if (sel < 84) {
            request(holder, static_cast<int32_t>(sel) - 2, in);  // opcodes -2 .. 81
        } else if (sel < 90) {
            processBlock(e, in);
        } else if (sel < 100) {
            const int32_t index = pickIndex(in);
            e.record()->setParameter(e.record(), index, in.f32());
        } else if (sel < 104) {
            const int32_t index = pickIndex(in);
            const float v = e.record()->getParameter(e.record(), index);
            FUZZ_CHECK(v >= 0.0f && v <= 1.0f);
        } else if (sel < 108) {
            // Any opcode at all, the close request excepted.
            const int32_t opcode = in.i32();
            if (opcode != vst::op::Close) request(holder, opcode, in);
        }
    }
    const fuzz::Effect& e = *holder;
    for (int32_t i = 0; i < e.record()->numParams; ++i) {
        const float v = e.record()->getParameter(e.record(), i);
        FUZZ_CHECK(v >= 0.0f && v <= 1.0f);
    }
    return 0;
}
