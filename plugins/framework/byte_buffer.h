// A growable byte list that keeps its storage between uses and reports an
// allocation failure instead of throwing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace ovra {

class ByteBuffer {
public:
    ByteBuffer() = default;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ~ByteBuffer() { std::free(data_); }

    void clear() {
        size_ = 0;
        failed_ = false;
    }
    // False (contents unchanged) when the storage cannot grow.
    bool reserve(size_t n) {
        if (n <= capacity_) return true;
        size_t grown = capacity_ < 64 ? 64 : capacity_ * 2;
        if (grown < n) grown = n;
        void* p = std::realloc(data_, grown);
        if (p == nullptr) {
            failed_ = true;
            return false;
        }
        data_ = static_cast<uint8_t*>(p);
        capacity_ = grown;
        return true;
    }
    bool append(const void* bytes, size_t n) {
        if (n == 0) return true;
        if (n > SIZE_MAX - size_) {
            failed_ = true;
            return false;
        }
        if (!reserve(size_ + n)) return false;
        std::memcpy(data_ + size_, bytes, n);
        size_ += n;
        return true;
    }
    bool appendByte(uint8_t b) { return append(&b, 1); }
    bool appendU32(uint32_t v) {
        const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                              static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
        return append(b, 4);
    }
    bool appendFloat(float f) {
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        return appendU32(bits);
    }

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    // Some append since the last clear could not grow the storage: the
    // contents lack bytes that were meant to be there.
    bool failed() const { return failed_; }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    bool failed_ = false;
};

}  // namespace ovra
