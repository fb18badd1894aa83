// What the fuzz harnesses share: an effect created in-process through the
// library's entry point, a reader over the fuzzer's bytes, host buffers with
// guard bytes, and a check that stops the run with a message.
//
// The harnesses compile as libFuzzer targets (clang, -fsanitize=fuzzer) and,
// with replay_main.cpp, as plain programs that feed stored inputs to the same
// LLVMFuzzerTestOneInput in every build of the suite.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "framework/instance.h"
#include "tests/support/guarded_channel.h"
#include "vst2/aeffect.h"

extern "C" vst::AEffect* VSTPluginMain(vst::HostCallback host);

namespace fuzz {

[[noreturn]] inline void fail(const char* what, int line) {
    std::fprintf(stderr, "fuzz check failed (line %d): %s\n", line, what);
    std::abort();
}
#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::fuzz::fail(#cond, __LINE__))

inline intptr_t hostCallback(vst::AEffect*, int32_t opcode, int32_t, intptr_t, void*, float) {
    return opcode == vst::hostop::Version ? 2400 : 0;
}

// The fuzzer's bytes, read front to back; reads past the end give zeros.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    size_t remaining() const { return size_ - pos_; }
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(byte()) << (8 * i);
        return v;
    }
    int32_t i32() { return static_cast<int32_t>(u32()); }
    float f32() {
        const uint32_t bits = u32();
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    // Up to n bytes; fewer at the end of the input.
    std::vector<uint8_t> bytes(size_t n) {
        const size_t k = n < remaining() ? n : remaining();
        std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + k);
        pos_ += k;
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// The pointer array of a host's event list, which runs as long as its count
// rather than the two slots the record declares.
inline vst::VstEvent** eventSlots(vst::VstEvents* list) {
    return reinterpret_cast<vst::VstEvent**>(reinterpret_cast<uint8_t*>(list) + offsetof(vst::VstEvents, events));
}

// One effect instance, closed through the dispatcher like a host closes it.
class Effect {
public:
    Effect() : e_(VSTPluginMain(hostCallback)) { FUZZ_CHECK(e_ != nullptr); }
    ~Effect() { close(); }
    Effect(const Effect&) = delete;
    Effect& operator=(const Effect&) = delete;

    vst::AEffect* record() const { return e_; }
    ovra::Instance& instance() const { return *static_cast<ovra::Instance*>(e_->object); }
    intptr_t dispatch(int32_t opcode, int32_t index = 0, intptr_t value = 0, void* ptr = nullptr, float opt = 0.0f) {
        return e_->dispatcher(e_, opcode, index, value, ptr, opt);
    }
    void close() {
        if (e_ != nullptr) e_->dispatcher(e_, vst::op::Close, 0, 0, nullptr, 0.0f);
        e_ = nullptr;
    }
    // The value cells as bit patterns.
    std::vector<uint32_t> cells() const {
        std::vector<uint32_t> out(static_cast<size_t>(e_->numParams));
        for (int32_t i = 0; i < e_->numParams; ++i) {
            const float v = e_->getParameter(e_, i);
            std::memcpy(&out[static_cast<size_t>(i)], &v, 4);
        }
        return out;
    }
    std::vector<uint8_t> saveChunk() {
        void* data = nullptr;
        const intptr_t n = dispatch(vst::op::GetChunk, 0, 0, &data);
        FUZZ_CHECK(n > 0 && data != nullptr);
        const auto* b = static_cast<const uint8_t*>(data);
        return std::vector<uint8_t>(b, b + n);
    }
    // The bytes are copied into a block of exactly their size, so that the
    // address sanitizer sees any read past the end.
    intptr_t loadChunk(const uint8_t* data, size_t size, intptr_t announced) {
        uint8_t* copy = static_cast<uint8_t*>(std::malloc(size != 0 ? size : 1));
        if (size != 0) std::memcpy(copy, data, size);
        const intptr_t r = dispatch(vst::op::SetChunk, 0, announced, copy);
        std::free(copy);
        return r;
    }

private:
    vst::AEffect* e_;
};

// A host buffer of `size` bytes with guard bytes on both sides. The body
// starts filled with the guard pattern too, so that `untouched()` tells
// whether the effect wrote anything at all.
class Guarded {
public:
    static constexpr size_t kGuard = 32;
    static constexpr uint8_t kPattern = 0xA5;
    explicit Guarded(size_t size) : size_(size), bytes_(size + 2 * kGuard, kPattern) {}
    void* body() { return bytes_.data() + kGuard; }
    char* text() { return reinterpret_cast<char*>(body()); }
    size_t size() const { return size_; }
    bool guardsIntact() const {
        for (size_t i = 0; i < kGuard; ++i)
            if (bytes_[i] != kPattern || bytes_[kGuard + size_ + i] != kPattern) return false;
        return true;
    }
    bool untouched() const {
        for (uint8_t b : bytes_)
            if (b != kPattern) return false;
        return true;
    }
    // True when the body holds a NUL: a text written into it is terminated.
    bool terminated() const { return std::memchr(bytes_.data() + kGuard, 0, size_) != nullptr; }

private:
    size_t size_;
    std::vector<uint8_t> bytes_;
};

// Stereo audio buffers with guard samples on both sides; the bodies start
// as guard samples too.
class AudioBuffers {
public:
    explicit AudioBuffers(size_t frames)
        : storage_{Channel(frames, Channel::guardValue()), Channel(frames, Channel::guardValue()),
                   Channel(frames, Channel::guardValue()), Channel(frames, Channel::guardValue())} {}
    float* channel(int c) { return storage_[c].data(); }
    bool guardsIntact() const {
        for (const Channel& c : storage_)
            if (!c.guardsIntact()) return false;
        return true;
    }

private:
    using Channel = test::GuardedChannel;
    Channel storage_[4];  // input left, input right, output left, output right
};

}  // namespace fuzz
