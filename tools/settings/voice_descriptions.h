// One line for each of the effect's voices, in the order of its Voice list:
// what a user hears, for the control page and the command lists.
#pragma once

#include <cstddef>

namespace settings {

constexpr size_t kVoiceDescriptionCount = 12;
// The line for voice `index`; empty for an index outside the list.
const char* voiceDescription(size_t index);

}  // namespace settings
