// The LV2 way in: the library's one export, which hands out both plug-ins
// by index, and the descriptor's calls, translated into the framework's. The
// effect is the same object the VST 2.x library creates, the gate the one
// that runs in front of it; the control ports carry the parameters in their
// plain units.
#include <lv2/core/lv2.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "effect/gate_effect.h"
#include "effect/gravemaw.h"
#include "framework/instance.h"
#include "lv2/ports.h"

namespace {

struct Ports {
    // Plain C heap memory, as the effect object's.
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size); }
    static void operator delete(void* p) noexcept { std::free(p); }

    ovra::Instance* effect = nullptr;
    uint32_t numControls = 0;  // the audio ports follow them
    const float* controls[lv2port::kMostControls] = {};
    bool toggled[lv2port::kMostControls] = {};  // described as lv2:toggled
    float* audio[4] = {};  // in left, in right, out left, out right
};

Ports* portsOf(LV2_Handle h) { return static_cast<Ports*>(h); }

// The only call that allocates: the effect and its engine's storage, at the
// host's rate (clamped by the engine as any rate is).
template <class Effect, uint32_t NumControls>
LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char*, const LV2_Feature* const*) {
    static_assert(NumControls <= lv2port::kMostControls, "the instance holds every control");
    auto* ports = new (std::nothrow) Ports();
    if (ports == nullptr) return nullptr;
    ports->numControls = NumControls;
    ovra::Plugin* fx = new (std::nothrow) Effect();
    if (fx != nullptr)
        for (uint32_t i = 0; i < NumControls; ++i)
            ports->toggled[i] = fx->param(static_cast<int32_t>(i)).kind == ovra::ParamKind::Toggle;
    auto* effect = fx != nullptr ? new (std::nothrow) ovra::Instance(fx) : nullptr;
    if (effect == nullptr) {
        delete fx;
        delete ports;
        return nullptr;
    }
    effect->setSampleRate(rate);
    effect->switchOn();
    if (!effect->prepared()) {
        delete effect;
        delete ports;
        return nullptr;
    }
    ports->effect = effect;
    return ports;
}

void connectPort(LV2_Handle h, uint32_t port, void* data) {
    Ports* in = portsOf(h);
    if (in == nullptr) return;
    if (port < in->numControls)
        in->controls[port] = static_cast<const float*>(data);
    else if (port - in->numControls < 4)
        in->audio[port - in->numControls] = static_cast<float*>(data);
}

// As switching on: the signal state is cleared, the settings stay.
void activate(LV2_Handle h) {
    Ports* in = portsOf(h);
    if (in != nullptr) in->effect->switchOn();
}

void run(LV2_Handle h, uint32_t frames) {
    Ports* in = portsOf(h);
    if (in == nullptr) return;
    ovra::Instance& effect = *in->effect;
    // A port value is a plain value, taken as the text entry takes a typed
    // number: clamped to the range, NaN ignored. A toggle follows LV2's rule
    // for lv2:toggled instead: any value above zero is on (0.3 too, which a
    // VST 2.x host's normalized 0.3 is not).
    for (uint32_t i = 0; i < in->numControls; ++i) {
        if (in->controls[i] == nullptr) continue;
        const float v = *in->controls[i];
        effect.setPlain(static_cast<int32_t>(i), in->toggled[i] && !std::isnan(v) ? (v > 0.0f ? 1.0f : 0.0f) : v);
    }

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
        effect.process(inputs, outputs, n);
        done += static_cast<uint32_t>(n);
    }
}

void deactivate(LV2_Handle h) {
    Ports* in = portsOf(h);
    if (in != nullptr) in->effect->switchOff();
}

void cleanup(LV2_Handle h) {
    Ports* in = portsOf(h);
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
