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

void HostScript::heard(int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt) {
    if (record && calls.size() < calls.capacity()) calls.push_back({opcode, index, value, ptr, opt});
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
