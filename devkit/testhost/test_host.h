// The project's own headless host for the tests: the product's host (tools/host/)
// with a scriptable callback that records what the plug-in asked, the
// record's layout read field by field, and the library of this build as the
// default. Cross-built, it runs under qemu against the ARM libraries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/host/vst2_host.h"
#include "vst2/aeffect.h"

namespace testhost {

// Byte offsets of the effect record's fields for one pointer width, written
// out independently of the records header so that each checks the other.
struct RecordLayout {
    size_t magic, dispatcher, process, setParameter, getParameter, numPrograms, numParams, numInputs, numOutputs,
        flags, resvd1, resvd2, initialDelay, realQualities, offQualities, ioRatio, object, user, uniqueID, version,
        processReplacing, processDoubleReplacing, future, size;
};
extern const RecordLayout kLayout64;
extern const RecordLayout kLayout32;
const RecordLayout& nativeLayout();

// Reads fields of a record by offset.
class RecordView {
public:
    explicit RecordView(const void* record, const RecordLayout& layout = nativeLayout())
        : base_(static_cast<const uint8_t*>(record)), layout_(layout) {}
    int32_t i32(size_t offset) const;
    float f32(size_t offset) const;
    uintptr_t word(size_t offset) const;  // a pointer or pointer-sized integer
    const uint8_t* bytes() const { return base_; }
    const RecordLayout& layout() const { return layout_; }

private:
    const uint8_t* base_;
    const RecordLayout& layout_;
};

struct HostCall {
    int32_t opcode;
    int32_t index;
    intptr_t value;
    void* ptr;
    float opt;
};

// The product's host, with the callback side scripted and every call kept.
using Library = host::Library;

struct HostScript : host::Callbacks {
    std::vector<HostCall> calls;  // pre-reserved, so recording never allocates in a block
    bool record = true;
    HostScript() { calls.reserve(1 << 16); }
    int count(int32_t opcode) const;
    void heard(int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt) override;
};

// One effect instance in the host, with what the tests read of it.
class Instance : public host::Instance {
public:
    using host::Instance::Instance;
    RecordView record() const { return RecordView(effect()); }
    std::vector<uint8_t> getChunk();
    bool setChunk(const std::vector<uint8_t>& chunk);
    // Renders stereo in blocks of `block` frames (deinterleaved buffers).
    void render(const float* inL, const float* inR, float* outL, float* outR, size_t frames, int32_t block);
};

// The library built for this target, from the build (GRAVEMAW_PLUGIN env var
// first, then the path compiled in).
std::string defaultPluginPath();

// The library at defaultPluginPath(), loaded once for the whole process.
const Library& pluginUnderTest();

}  // namespace testhost
