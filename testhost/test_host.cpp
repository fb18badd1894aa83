#include "testhost/test_host.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

namespace testhost {

const RecordLayout kLayout64 = {0,  8,  16, 24, 32,  40,  44,  48,  52,  56,  64,  72,
                                80, 84, 88, 92, 96, 104, 112, 116, 120, 128, 136, 192};
const RecordLayout kLayout32 = {0,  4,  8,  12, 16, 20, 24, 28, 32, 36, 40, 44,
                                48, 52, 56, 60, 64, 68, 72, 76, 80, 84, 88, 144};

const RecordLayout& nativeLayout() { return sizeof(void*) == 8 ? kLayout64 : kLayout32; }

int32_t RecordView::i32(size_t offset) const {
    int32_t v;
    std::memcpy(&v, base_ + offset, 4);
    return v;
}
float RecordView::f32(size_t offset) const {
    float v;
    std::memcpy(&v, base_ + offset, 4);
    return v;
}
uintptr_t RecordView::word(size_t offset) const {
    uintptr_t v;
    std::memcpy(&v, base_ + offset, sizeof v);
    return v;
}

int HostScript::count(int32_t opcode) const {
    int n = 0;
    for (const HostCall& c : calls) n += c.opcode == opcode;
    return n;
}

namespace {

// The script of the instance being created, before the record exists.
thread_local HostScript* pendingScript = nullptr;

intptr_t hostCallback(vst::AEffect* effect, int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt) {
    HostScript* s = effect != nullptr ? static_cast<HostScript*>(effect->user) : pendingScript;
    if (s == nullptr) return 0;
    if (s->record && s->calls.size() < s->calls.capacity()) s->calls.push_back({opcode, index, value, ptr, opt});
    switch (opcode) {
        case vst::hostop::Version:
            return s->versionAnswer;
        case vst::hostop::GetTime:
            return reinterpret_cast<intptr_t>(s->timeInfo);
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

Instance::Instance(const Library& lib, HostScript* script) : script_(script) {
    if (!lib.ok()) return;
    pendingScript = script;
    effect_ = lib.entry()(script != nullptr ? hostCallback : nullptr);
    pendingScript = nullptr;
    if (effect_ != nullptr) effect_->user = script;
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

std::vector<uint8_t> Instance::getChunk() {
    void* data = nullptr;
    const intptr_t n = dispatch(vst::op::GetChunk, 0, 0, &data);
    if (n <= 0 || data == nullptr) return {};
    const auto* b = static_cast<const uint8_t*>(data);
    return std::vector<uint8_t>(b, b + n);
}

bool Instance::setChunk(const std::vector<uint8_t>& chunk) {
    return dispatch(vst::op::SetChunk, 0, static_cast<intptr_t>(chunk.size()), const_cast<uint8_t*>(chunk.data())) == 1;
}

void Instance::render(const float* inL, const float* inR, float* outL, float* outR, size_t frames, int32_t block) {
    for (size_t pos = 0; pos < frames; pos += static_cast<size_t>(block)) {
        const size_t n = frames - pos < static_cast<size_t>(block) ? frames - pos : static_cast<size_t>(block);
        float* ins[2] = {const_cast<float*>(inL + pos), const_cast<float*>(inR + pos)};
        float* outs[2] = {outL + pos, outR + pos};
        processReplacing(ins, outs, static_cast<int32_t>(n));
    }
}

std::string defaultPluginPath() {
    if (const char* env = std::getenv("GRAVEMAW_PLUGIN"); env != nullptr && *env != '\0') return env;
#ifdef GRAVEMAW_PLUGIN_PATH
    return GRAVEMAW_PLUGIN_PATH;
#else
    return "gravemaw.so";
#endif
}

const Library& pluginUnderTest() {
    static const Library lib(defaultPluginPath());
    return lib;
}

}  // namespace testhost
