// The LV2 way in: the library's one export, which hands out both plug-ins
// by index, and the descriptor's calls, translated into the framework's. The
// effect is the same object the VST 2.x library creates, the gate the one
// that runs in front of it; the control ports carry the parameters in their
// plain units.
#include <lv2/core/lv2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/gate_effect.h"
#include "engine/gravemaw.h"
#include "lv2/ports.h"

namespace {

struct Instance {
    // Plain C heap memory, as the effect object's.
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size); }
    static void operator delete(void* p) noexcept { std::free(p); }

    ovra::Plugin* effect = nullptr;
    uint32_t numControls = 0;  // the audio ports follow them
    const float* controls[lv2port::kMostControls] = {};
    float* audio[4] = {};  // in left, in right, out left, out right
};

Instance* instanceOf(LV2_Handle h) { return static_cast<Instance*>(h); }

// The only call that allocates: the effect and its engine's storage, at the
// host's rate (clamped by the engine as any rate is).
template <class Effect, uint32_t NumControls>
LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char*, const LV2_Feature* const*) {
    static_assert(NumControls <= lv2port::kMostControls, "the instance holds every control");
    auto* instance = new (std::nothrow) Instance();
    if (instance == nullptr) return nullptr;
    instance->numControls = NumControls;
    ovra::Plugin* effect = new (std::nothrow) Effect();
    if (effect == nullptr) {
        delete instance;
        return nullptr;
    }
    effect->sampleRate = rate;
    effect->resume();
    if (!effect->prepared) {
        delete effect;
        delete instance;
        return nullptr;
    }
    instance->effect = effect;
    return instance;
}

void connectPort(LV2_Handle h, uint32_t port, void* data) {
    Instance* in = instanceOf(h);
    if (in == nullptr) return;
    if (port < in->numControls)
        in->controls[port] = static_cast<const float*>(data);
    else if (port - in->numControls < 4)
        in->audio[port - in->numControls] = static_cast<float*>(data);
}

// As switching on: the signal state is cleared, the settings stay.
void activate(LV2_Handle h) {
    Instance* in = instanceOf(h);
    if (in != nullptr) in->effect->resume();
}

void run(LV2_Handle h, uint32_t frames) {
    Instance* in = instanceOf(h);
    if (in == nullptr) return;
    ovra::Plugin& effect = *in->effect;
    // A port value is a plain value, taken as the text entry takes a typed
    // number: clamped to the range, NaN ignored.
    for (uint32_t i = 0; i < in->numControls; ++i)
        if (in->controls[i] != nullptr) effect.setPlain(static_cast<int32_t>(i), *in->controls[i]);

    float* outL = in->audio[2];
    float* outR = in->audio[3];
    if (outL == nullptr || outR == nullptr) {
        // Until both outputs are connected the block is silence.
        float* connected = outL != nullptr ? outL : outR;
        if (connected != nullptr) std::memset(connected, 0, sizeof(float) * frames);
        return;
    }
    // Blocks beyond the framework's int32 count go in pieces.
    uint32_t done = 0;
    while (done < frames) {
        const uint32_t left = frames - done;
        const int32_t n = left > INT32_MAX ? INT32_MAX : static_cast<int32_t>(left);
        float* inputs[2] = {in->audio[0] != nullptr ? in->audio[0] + done : nullptr,
                            in->audio[1] != nullptr ? in->audio[1] + done : nullptr};
        float* outputs[2] = {outL + done, outR + done};
        effect.processBlock(inputs, outputs, n);
        done += static_cast<uint32_t>(n);
    }
}

void deactivate(LV2_Handle) {}

void cleanup(LV2_Handle h) {
    Instance* in = instanceOf(h);
    if (in == nullptr) return;
    delete in->effect;
    delete in;
}

const void* extensionData(const char*) { return nullptr; }

const LV2_Descriptor kDescriptors[] = {
    {lv2port::kPluginUri, instantiate<gravemaw::Gravemaw, lv2port::kNumControls>, connectPort, activate, run,
     deactivate, cleanup, extensionData},
    {lv2port::gate::kUri, instantiate<gravemaw::GateEffect, lv2port::gate::kNumControls>, connectPort, activate,
     run, deactivate, cleanup, extensionData},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    return index < sizeof kDescriptors / sizeof kDescriptors[0] ? &kDescriptors[index] : nullptr;
}
