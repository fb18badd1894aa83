#include "dsp/loop_variant.h"

#include <cstdint>

#include "dsp/voice_engine.h"

#if defined(__x86_64__)
#include <cpuid.h>
#elif defined(__arm__)
#include <sys/auxv.h>
#endif

namespace gravemaw {

namespace {

#if defined(__x86_64__)
// FMA instructions are VEX-encoded: they need AVX, and AVX needs the operating
// system to save the upper register halves (OSXSAVE set and XCR0 enabling the
// SSE and AVX state). Checked directly, so nothing from the compiler's runtime
// library is linked in.
bool processorHasFma() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    constexpr unsigned kFma = 1u << 12, kOsxsave = 1u << 27, kAvx = 1u << 28;
    if ((ecx & (kFma | kOsxsave | kAvx)) != (kFma | kOsxsave | kAvx)) return false;
    uint32_t xcr0Low = 0, xcr0High = 0;
    __asm__ __volatile__("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0u));
    constexpr uint32_t kSseAndAvxState = (1u << 1) | (1u << 2);
    return (xcr0Low & kSseAndAvxState) == kSseAndAvxState;
}
#endif

#if defined(__arm__)
// The kernel's hardware capabilities; VFPv4 brings the fused multiply-add,
// NEON the 32 double registers the variant is compiled for.
bool processorHasVfpv4() {
    const unsigned long hwcap = getauxval(AT_HWCAP);
    const unsigned long needed = HWCAP_ARM_VFPv4 | HWCAP_ARM_NEON;
    return (hwcap & needed) == needed;
}
#endif

// The faster builds, best first.
constexpr LoopVariant kFasterVariants[] = {LoopVariant::Fma, LoopVariant::Vfpv4};

}  // namespace

const char* loopVariantName(LoopVariant variant) {
    switch (variant) {
        case LoopVariant::Baseline:
            return "baseline";
        case LoopVariant::Fma:
            return "fma";
        case LoopVariant::Vfpv4:
            return "vfpv4";
    }
    return "unknown";
}

VoiceLoop voiceLoopOf(LoopVariant variant) {
    switch (variant) {
        case LoopVariant::Baseline:
            return loop_baseline::runVoiceLoop;
        case LoopVariant::Fma:
#if defined(GRAVEMAW_LOOP_FMA)
            return loop_fma::runVoiceLoop;
#else
            return nullptr;
#endif
        case LoopVariant::Vfpv4:
#if defined(GRAVEMAW_LOOP_VFPV4)
            return loop_vfpv4::runVoiceLoop;
#else
            return nullptr;
#endif
    }
    return nullptr;
}

bool loopVariantSupported(LoopVariant variant) {
    if (voiceLoopOf(variant) == nullptr) return false;
    switch (variant) {
        case LoopVariant::Baseline:
            return true;
        case LoopVariant::Fma:
#if defined(__x86_64__)
            return processorHasFma();
#else
            return false;
#endif
        case LoopVariant::Vfpv4:
#if defined(__arm__)
            return processorHasVfpv4();
#else
            return false;
#endif
    }
    return false;
}

LoopVariant bestLoopVariant() {
    for (LoopVariant v : kFasterVariants) {
        if (loopVariantSupported(v)) return v;
    }
    return LoopVariant::Baseline;
}

LoopVariant loopVariantOf(const VoiceEngine& engine) {
    for (LoopVariant v : kFasterVariants) {
        if (voiceLoopOf(v) != nullptr && engine.voiceLoop == voiceLoopOf(v)) return v;
    }
    return LoopVariant::Baseline;
}

bool selectLoopVariant(VoiceEngine& engine, LoopVariant variant) {
    if (!loopVariantSupported(variant)) return false;
    engine.voiceLoop = voiceLoopOf(variant);
    return true;
}

}  // namespace gravemaw
