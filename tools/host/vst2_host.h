// A host of VST 2.x effect libraries: loads one with dlopen, calls its entry
// point with a host callback and drives the effect record as a plug-in host
// does. What the callback answers is its user's (Callbacks); the host keeps
// nothing of the calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vst2/aeffect.h"

namespace host {

// The host's side of the callback: the answers, and a hook that sees every
// call. The hook runs on whatever thread the effect calls from, the audio
// thread included, so it must not allocate, lock or block.
struct Callbacks {
    intptr_t versionAnswer = 2400;
    vst::VstTimeInfo* timeInfo = nullptr;  // the answer to the time request
    virtual ~Callbacks() = default;
    virtual void heard(int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt);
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

// One effect instance.
class Instance {
public:
    // Creates the instance; `callbacks` may be null for a host without a
    // callback, else it must outlive the instance.
    Instance(const Library& lib, Callbacks* callbacks);
    ~Instance();  // closes the effect when still open
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    bool ok() const { return effect_ != nullptr; }
    vst::AEffect* effect() const { return effect_; }

    intptr_t dispatch(int32_t opcode, int32_t index = 0, intptr_t value = 0, void* ptr = nullptr, float opt = 0.0f);
    void setParameter(int32_t index, float value);
    float getParameter(int32_t index);
    void processReplacing(float** inputs, float** outputs, int32_t frames);
    void close();

    // A text the effect writes into a buffer of `bufferSize` bytes (one
    // more is kept for a terminator the effect leaves out).
    std::string text(int32_t opcode, int32_t index, size_t bufferSize = 256);
    void setSampleRate(float rate) { dispatch(vst::op::SetSampleRate, 0, 0, nullptr, rate); }
    void setBlockSize(int32_t n) { dispatch(vst::op::SetBlockSize, 0, n); }
    void switchOn() { dispatch(vst::op::MainsChanged, 0, 1); }
    bool setText(int32_t index, const char* text) {
        return dispatch(vst::op::String2Parameter, index, 0, const_cast<char*>(text)) == 1;
    }

private:
    vst::AEffect* effect_ = nullptr;
};

}  // namespace host
