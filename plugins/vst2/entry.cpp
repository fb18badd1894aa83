// The library's one export and the callbacks stored in the effect record.
#include <cstdlib>
#include <new>

#include "effect/gravemaw.h"
#include "framework/instance.h"
#include "vst2/aeffect.h"
#include "vst2/dispatcher.h"
#include "vst2/host_link.h"

namespace {

ovra::Instance* instanceOf(vst::AEffect* e) {
    return e != nullptr ? static_cast<ovra::Instance*>(e->object) : nullptr;
}

void setParameter(vst::AEffect* e, int32_t index, float value) {
    ovra::Instance* p = instanceOf(e);
    if (p == nullptr || !p->validParam(index)) return;
    p->setNormalized(index, value);
}

float getParameter(vst::AEffect* e, int32_t index) {
    ovra::Instance* p = instanceOf(e);
    if (p == nullptr || !p->validParam(index)) return 0.0f;
    return p->value(index);
}

void processReplacing(vst::AEffect* e, float** inputs, float** outputs, int32_t frames) {
    ovra::Instance* p = instanceOf(e);
    // Without an output array there is nowhere to put the block.
    if (p == nullptr || frames < 1 || outputs == nullptr) return;
    p->process(inputs, outputs, frames);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) vst::AEffect* VSTPluginMain(vst::HostCallback host) {
    if (host != nullptr && host(nullptr, vst::hostop::Version, 0, 0, nullptr, 0.0f) == 0) return nullptr;

    // Running out of memory for the object answers null instead of ending the
    // host; the objects' own allocation functions pair with the deletes of
    // the close request.
    ovra::Plugin* effect = new (std::nothrow) gravemaw::Gravemaw();
    auto* instance = effect != nullptr ? new (std::nothrow) ovra::Instance(effect) : nullptr;
    if (instance == nullptr) {
        delete effect;
        return nullptr;
    }

    auto* e = static_cast<vst::AEffect*>(std::calloc(1, sizeof(vst::AEffect)));
    auto* link = e != nullptr ? new (std::nothrow) vst::CallbackLink(e, host) : nullptr;
    if (link == nullptr) {
        delete instance;
        std::free(e);
        return nullptr;
    }
    const ovra::Descriptor& d = instance->descriptor();
    e->magic = vst::kEffectMagic;
    e->dispatcher = vst::dispatch;
    e->process = nullptr;
    e->setParameter = setParameter;
    e->getParameter = getParameter;
    e->numPrograms = instance->numPrograms();
    e->numParams = instance->numParams();
    e->numInputs = d.numInputs;
    e->numOutputs = d.numOutputs;
    e->flags = vst::kFlagCanReplacing | vst::kFlagProgramChunks | (d.isSynth ? vst::kFlagIsSynth : 0);
    e->initialDelay = d.latency;
    e->ioRatio = 1.0f;
    e->object = instance;
    e->uniqueID = d.uniqueId;
    e->version = d.version;
    e->processReplacing = processReplacing;
    e->processDoubleReplacing = nullptr;

    instance->setHostLink(link);
    return e;
}
