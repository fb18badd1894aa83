// The effect record's dispatcher: every host request that is not a parameter
// value or an audio block.
#pragma once

#include "vst2/aeffect.h"

namespace vst {

intptr_t dispatch(AEffect* effect, int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt);

}  // namespace vst
