// Preset files (.fxp): the VST 2.x container for one program, in the variant
// that carries the plug-in's state as an opaque chunk. Every number in the
// header is a big-endian 32-bit integer:
//
//   0  'CcnK'           container magic
//   4  byte size        bytes after this field (52 + chunk size)
//   8  'FPCh'           opaque-chunk program
//  12  version          1
//  16  plug-in id       the effect's unique identifier
//  20  plug-in version  the effect's version
//  24  program count    the effect's number of programs
//  28  program name     28 bytes, NUL-padded
//  56  chunk size
//  60  chunk bytes
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace render {

struct Preset {
    int32_t pluginId = 0;
    int32_t pluginVersion = 0;
    int32_t numPrograms = 1;
    std::string name;  // at most 27 bytes are kept
    std::vector<uint8_t> chunk;
};

std::vector<uint8_t> encodeFxp(const Preset& preset);
// Throws Error with the reason when the bytes are not an opaque-chunk preset.
Preset decodeFxp(const std::vector<uint8_t>& bytes);

// 'HqGm' for an identifier made of four printable characters, else hex.
std::string fourCC(int32_t id);

}  // namespace render
