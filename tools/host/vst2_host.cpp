#include "tools/host/vst2_host.h"

#include <dlfcn.h>

#include <vector>

namespace host {

void Callbacks::heard(int32_t, int32_t, intptr_t, void*, float) {}

namespace {

// The callbacks of the instance being created, before its record exists.
thread_local Callbacks* pending = nullptr;

intptr_t hostCallback(vst::AEffect* effect, int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt) {
    Callbacks* c = effect != nullptr && effect->user != nullptr ? static_cast<Callbacks*>(effect->user) : pending;
    if (c == nullptr) return 0;
    c->heard(opcode, index, value, ptr, opt);
    switch (opcode) {
        case vst::hostop::Version:
            return c->versionAnswer;
        case vst::hostop::GetTime:
            return reinterpret_cast<intptr_t>(c->timeInfo);
        default:
            return 0;
    }
}

}  // namespace

Library::Library(const std::string& path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* e = dlerror();
        error_ = e != nullptr ? e : "cannot load library";
        return;
    }
    entry_ = reinterpret_cast<Entry>(dlsym(handle_, "VSTPluginMain"));
    if (entry_ == nullptr) error_ = "no VSTPluginMain in " + path;
}

Library::~Library() {
    if (handle_ != nullptr) dlclose(handle_);
}

Instance::Instance(const Library& lib, Callbacks* callbacks) {
    if (!lib.ok()) return;
    pending = callbacks;
    effect_ = lib.entry()(callbacks != nullptr ? hostCallback : nullptr);
    pending = nullptr;
    if (effect_ != nullptr) effect_->user = callbacks;
}

Instance::~Instance() { close(); }

void Instance::close() {
    if (effect_ != nullptr) effect_->dispatcher(effect_, vst::op::Close, 0, 0, nullptr, 0.0f);
    effect_ = nullptr;
}

intptr_t Instance::dispatch(int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt) {
    return effect_->dispatcher(effect_, opcode, index, value, ptr, opt);
}
void Instance::setParameter(int32_t index, float value) { effect_->setParameter(effect_, index, value); }
float Instance::getParameter(int32_t index) { return effect_->getParameter(effect_, index); }
void Instance::processReplacing(float** inputs, float** outputs, int32_t frames) {
    effect_->processReplacing(effect_, inputs, outputs, frames);
}

std::string Instance::text(int32_t opcode, int32_t index, size_t bufferSize) {
    std::vector<char> buf(bufferSize + 1, '\0');
    dispatch(opcode, index, 0, buf.data());
    return std::string(buf.data());
}

}  // namespace host
