// The engine's fused multiply-add: a*b + c with a single rounding. Where the
// build has the instruction it is std::fma. On the 32-bit ARM baseline, which
// has not, libm's routine (with its rounding-mode changes) is replaced by
// inline code that returns the same bits in fewer instructions
// (devkit/qemu-insn/instructions-per-frame.sh arm counts the loop per voice).
// The x86_64 baseline keeps libm's: glibc picks the hardware instruction
// there at load time where the processor has it, and that call is cheaper
// than the inline code.
//
// Internal linkage, like the other loop helpers: each instruction-set build
// of the loop keeps its own copy.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__arm__) && !defined(__ARM_FEATURE_FMA)
#define GRAVEMAW_SOFT_FMA 1
#else
#define GRAVEMAW_SOFT_FMA 0
#endif

namespace gravemaw {
namespace fused {

// Single precision from double arithmetic. The product of two floats has at
// most 48 significant bits, so it is exact in a double, and a sum of two such
// values never comes near double's overflow or subnormal range. The sum is
// rounded to odd (of the two doubles around the exact sum, the one whose last
// bit is set), which carries enough to round to float once, correctly,
// subnormal results included. Round to odd from round to nearest: an odd sum
// is already right; an even one that was rounded moves one step towards the
// exact value, which the error of the sum (Knuth's two-sum, exact) points to.
//
// In flush-to-zero mode the conversions treat subnormal float inputs and
// results as zero, as the hardware instruction does and as libm does.
static inline float softFmaf(float a, float b, float c) {
    const double p = static_cast<double>(a) * static_cast<double>(b);
    const double z = static_cast<double>(c);
    double s = p + z;
    uint64_t bits;
    std::memcpy(&bits, &s, sizeof bits);
    if ((bits & 1u) == 0u) {
        const double zPart = s - p;
        const double error = (p - (s - zPart)) + (z - zPart);
        // Both comparisons are false for the NaN that an infinite sum leaves.
        const uint64_t away = (bits >> 63) != 0u ? ~uint64_t{0} : uint64_t{1};
        if (error > 0.0) {
            bits += away;
        } else if (error < 0.0) {
            bits -= away;
        }
        std::memcpy(&s, &bits, sizeof s);
    }
    return static_cast<float>(s);
}

// Double precision, for the uses the engine has: a product that fits a double
// exactly (a holds a float value, b has at most 29 significant bits and a
// moderate exponent) needs no fusing, and one rounding of the sum is the fused
// result. With b a constant the test of b folds away at compile time. Any
// other operands go to libm.
static inline bool productIsExact(double a, double b) {
    uint64_t bBits;
    std::memcpy(&bBits, &b, sizeof bBits);
    const uint32_t bExponent = static_cast<uint32_t>(bBits >> 52) & 0x7FFu;
    const bool bFits = (bBits & ((uint64_t{1} << 24) - 1u)) == 0u && bExponent >= 1023u - 800u &&
                       bExponent <= 1023u + 800u;
    return bFits && static_cast<double>(static_cast<float>(a)) == a;
}

static inline double softFma(double a, double b, double c) {
    if (productIsExact(a, b)) return a * b + c;
    return std::fma(a, b, c);
}

#if GRAVEMAW_SOFT_FMA
static inline float fmaf(float a, float b, float c) { return softFmaf(a, b, c); }
static inline double fma(double a, double b, double c) { return softFma(a, b, c); }
#else
static inline float fmaf(float a, float b, float c) { return std::fmaf(a, b, c); }
static inline double fma(double a, double b, double c) { return std::fma(a, b, c); }
#endif

}  // namespace fused
}  // namespace gravemaw
