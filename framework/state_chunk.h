// Programs and the state chunk: the two ways a host puts the effect into a
// stored state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/plugin.h"

namespace ovra {

// Program switch; out-of-range numbers change nothing.
void switchProgram(Plugin& plugin, int32_t program);
// The name of program k, or null when k names no program.
const char* programName(const Plugin& plugin, int32_t k);
// Name of the current program ("" when it is out of range).
const char* currentProgramName(const Plugin& plugin);

// Builds the chunk in plugin.chunkBuffer; false when the buffer cannot grow
// (nothing is handed out then).
bool saveState(Plugin& plugin);
// Loads a chunk. A chunk is checked whole before anything is applied: a
// refused one changes nothing and requests no reset.
bool loadState(Plugin& plugin, const uint8_t* data, intptr_t size);

}  // namespace ovra
