// A delay line's storage: a float buffer that reports allocation failure
// instead of throwing, and keeps its storage when resized within capacity.
// One spare sample past the end is allocated and zeroed with the rest, so a
// reader may load a sample together with its neighbour at the last position.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace gravemaw {

class SampleLine {
public:
    SampleLine() = default;
    SampleLine(const SampleLine&) = delete;
    SampleLine& operator=(const SampleLine&) = delete;
    ~SampleLine() { release(); }

    // Size to exactly n zeroed samples. Reuses the storage when it is large
    // enough; returns false (and holds no storage) when it cannot get memory.
    bool resize(size_t n) {
        if (n > capacity_) {
            release();
            void* p = std::calloc(n + 1, sizeof(float));
            if (p == nullptr) return false;
            data_ = static_cast<float*>(p);
            capacity_ = n;
        }
        size_ = n;
        clear();
        return true;
    }
    void clear() {
        if (size_ != 0) std::memset(data_, 0, (size_ + 1) * sizeof(float));
    }
    void release() {
        std::free(data_);
        data_ = nullptr;
        size_ = capacity_ = 0;
    }
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    float* data() { return data_; }
    const float* data() const { return data_; }
    float& operator[](size_t i) { return data_[i]; }
    float operator[](size_t i) const { return data_[i]; }

private:
    float* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace gravemaw
