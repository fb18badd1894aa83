// The project's own headless host: loads a built plug-in library with dlopen,
// calls its entry point with a scriptable host callback, records what the
// plug-in asked, and drives the effect record as a host would. The test suite
// and the renderer use it; cross-built, it runs under qemu against the ARM
// libraries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

// The callback side of the host. Answers can be scripted; every call is kept.
struct HostScript {
    intptr_t versionAnswer = 2400;
    vst::VstTimeInfo* timeInfo = nullptr;  // answer to the time request
    std::vector<HostCall> calls;           // pre-reserved, so recording never allocates in a block
    bool record = true;
    HostScript() { calls.reserve(1 << 16); }
    int count(int32_t opcode) const;
};

class Library {
public:
    explicit Library(const std::string& path);
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    bool ok() const { return entry_ != nullptr; }
    const std::string& error() const { return error_; }
    using Entry = vst::AEffect* (*)(vst::HostCallback);
    Entry entry() const { return entry_; }

private:
    void* handle_ = nullptr;
    Entry entry_ = nullptr;
    std::string error_;
};

// One effect instance in the host.
class Instance {
public:
    // Creates the instance; script may be null for a host without a callback.
    Instance(const Library& lib, HostScript* script);
    ~Instance();  // closes the effect when still open
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    bool ok() const { return effect_ != nullptr; }
    vst::AEffect* effect() const { return effect_; }
    RecordView record() const { return RecordView(effect_); }

    intptr_t dispatch(int32_t opcode, int32_t index = 0, intptr_t value = 0, void* ptr = nullptr, float opt = 0.0f);
    void setParameter(int32_t index, float value);
    float getParameter(int32_t index);
    void processReplacing(float** inputs, float** outputs, int32_t frames);
    void close();

    // Conveniences built on dispatch.
    std::string text(int32_t opcode, int32_t index, size_t bufferSize = 256);
    std::vector<uint8_t> getChunk();
    bool setChunk(const std::vector<uint8_t>& chunk);
    void setSampleRate(float rate) { dispatch(vst::op::SetSampleRate, 0, 0, nullptr, rate); }
    void setBlockSize(int32_t n) { dispatch(vst::op::SetBlockSize, 0, n); }
    void switchOn() { dispatch(vst::op::MainsChanged, 0, 1); }
    bool setText(int32_t index, const char* text) {
        return dispatch(vst::op::String2Parameter, index, 0, const_cast<char*>(text)) == 1;
    }
    // Renders stereo in blocks of `block` frames (deinterleaved buffers).
    void render(const float* inL, const float* inR, float* outL, float* outR, size_t frames, int32_t block);

private:
    vst::AEffect* effect_ = nullptr;
    HostScript* script_ = nullptr;
};

// The library built for this target, from the build (GRAVEMAW_PLUGIN env var
// first, then the path compiled in).
std::string defaultPluginPath();

// The library at defaultPluginPath(), loaded once for the whole process.
const Library& pluginUnderTest();

}  // namespace testhost
