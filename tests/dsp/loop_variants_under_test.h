// The loop builds a test runs: every one this processor supports, or those
// named in GRAVEMAW_TEST_LOOP_VARIANTS (comma-separated), which lets a second
// emulated run check only the build the first one could not.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "dsp/loop_variant.h"

#if defined(GRAVEMAW_SCALAR_REFERENCE_LOOP)
// The build of the loop with the head pairs kept scalar, linked into the
// engine tests where the baseline build runs them in lanes.
namespace gravemaw::loop_scalar {
void runVoiceLoop(VoiceEngine& engine, const VoiceBlock& block, const EngineParams& params);
}
#endif

namespace gravemaw::test {

inline std::vector<LoopVariant> loopVariantsUnderTest() {
    const char* only = std::getenv("GRAVEMAW_TEST_LOOP_VARIANTS");
    const std::string names = only != nullptr ? "," + std::string(only) + "," : "";
    std::vector<LoopVariant> out;
    for (LoopVariant v : {LoopVariant::Baseline, LoopVariant::Fma, LoopVariant::Vfpv4}) {
        if (!loopVariantSupported(v)) continue;
        if (!names.empty() && names.find("," + std::string(loopVariantName(v)) + ",") == std::string::npos) continue;
        out.push_back(v);
    }
    return out;
}

}  // namespace gravemaw::test
