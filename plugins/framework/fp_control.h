// Flush-to-zero for the length of one block. Denormal inputs and results are
// treated as zero on every target, so the three builds compute the same
// samples and no denormal slows the loop. The destructor puts back exactly the
// value found on entry.
#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace ovra {

#if defined(__aarch64__)
using FpControlWord = uint64_t;
inline FpControlWord readFpControl() {
    uint64_t v;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(v));
    return v;
}
inline void writeFpControl(FpControlWord v) { __asm__ __volatile__("msr fpcr, %0" : : "r"(v)); }
constexpr FpControlWord kFlushToZeroBits = FpControlWord{1} << 24;
#elif defined(__arm__)
using FpControlWord = uint32_t;
inline FpControlWord readFpControl() {
    uint32_t v;
    __asm__ __volatile__("vmrs %0, fpscr" : "=r"(v));
    return v;
}
inline void writeFpControl(FpControlWord v) { __asm__ __volatile__("vmsr fpscr, %0" : : "r"(v)); }
constexpr FpControlWord kFlushToZeroBits = FpControlWord{1} << 24;
#elif defined(__x86_64__) || defined(__i386__)
using FpControlWord = uint32_t;
inline FpControlWord readFpControl() { return _mm_getcsr(); }
inline void writeFpControl(FpControlWord v) { _mm_setcsr(v); }
// FTZ (bit 15) flushes denormal results, DAZ (bit 6) reads denormal inputs
// as zero, which together match the ARM flush-to-zero mode.
constexpr FpControlWord kFlushToZeroBits = (FpControlWord{1} << 15) | (FpControlWord{1} << 6);
#else
#error "no flush-to-zero control for this processor"
#endif

class ScopedFlushToZero {
public:
    ScopedFlushToZero() : saved_(readFpControl()) { writeFpControl(saved_ | kFlushToZeroBits); }
    ~ScopedFlushToZero() { writeFpControl(saved_); }
    ScopedFlushToZero(const ScopedFlushToZero&) = delete;
    ScopedFlushToZero& operator=(const ScopedFlushToZero&) = delete;

private:
    FpControlWord saved_;
};

}  // namespace ovra
