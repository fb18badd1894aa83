// The library's one export and the callbacks stored in the effect record.
#include <cstdlib>
#include <new>

#include "engine/gravemaw.h"
#include "vst2/aeffect.h"
#include "vst2/dispatcher.h"
#include "vst2/host_link.h"

namespace {

ovra::Plugin* pluginOf(vst::AEffect* e) { return e != nullptr ? static_cast<ovra::Plugin*>(e->object) : nullptr; }

void setParameter(vst::AEffect* e, int32_t index, float value) {
    ovra::Plugin* p = pluginOf(e);
    if (p == nullptr || !p->validParam(index)) return;
    p->setNormalized(index, value);
}

float getParameter(vst::AEffect* e, int32_t index) {
    ovra::Plugin* p = pluginOf(e);
    if (p == nullptr || !p->validParam(index)) return 0.0f;
    return p->value(index);
}

void processReplacing(vst::AEffect* e, float** inputs, float** outputs, int32_t frames) {
    ovra::Plugin* p = pluginOf(e);
    // Without an output array there is nowhere to put the block.
    if (p == nullptr || frames < 1 || outputs == nullptr) return;
    p->processBlock(inputs, outputs, frames);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) vst::AEffect* VSTPluginMain(vst::HostCallback host) {
    if (host != nullptr && host(nullptr, vst::hostop::Version, 0, 0, nullptr, 0.0f) == 0) return nullptr;

    // Running out of memory for the object answers null instead of ending the
    // host; the object's own allocation functions pair with the delete of the
    // close request.
    ovra::Plugin* plugin = new (std::nothrow) gravemaw::Gravemaw();
    if (plugin == nullptr) return nullptr;

    auto* e = static_cast<vst::AEffect*>(std::calloc(1, sizeof(vst::AEffect)));
    auto* link = e != nullptr ? new (std::nothrow) vst::CallbackLink(e, host) : nullptr;
    if (link == nullptr) {
        delete plugin;
        std::free(e);
        return nullptr;
    }
    e->magic = vst::kEffectMagic;
    e->dispatcher = vst::dispatch;
    e->process = nullptr;
    e->setParameter = setParameter;
    e->getParameter = getParameter;
    e->numPrograms = plugin->programs.empty() ? 1 : static_cast<int32_t>(plugin->programs.size());
    e->numParams = plugin->numParams();
    e->numInputs = plugin->numInputs;
    e->numOutputs = plugin->numOutputs;
    e->flags = vst::kFlagCanReplacing | vst::kFlagProgramChunks | (plugin->isSynth ? vst::kFlagIsSynth : 0);
    e->initialDelay = plugin->latency;
    e->ioRatio = 1.0f;
    e->object = plugin;
    e->uniqueID = plugin->uniqueId;
    e->version = plugin->version;
    e->processReplacing = processReplacing;
    e->processDoubleReplacing = nullptr;

    plugin->host = link;
    return e;
}
