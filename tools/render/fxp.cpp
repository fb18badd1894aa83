#include "tools/render/fxp.h"

#include <cstdio>
#include <cstring>

#include "tools/render/error.h"

namespace render {
namespace {

constexpr size_t kNameBytes = 28;
constexpr size_t kHeaderBytes = 60;

constexpr uint32_t tag(const char (&t)[5]) {
    return (uint32_t(uint8_t(t[0])) << 24) | (uint32_t(uint8_t(t[1])) << 16) | (uint32_t(uint8_t(t[2])) << 8) |
           uint32_t(uint8_t(t[3]));
}

void put(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

uint32_t get(const std::vector<uint8_t>& in, size_t at) {
    return (uint32_t(in[at]) << 24) | (uint32_t(in[at + 1]) << 16) | (uint32_t(in[at + 2]) << 8) | uint32_t(in[at + 3]);
}

}  // namespace

std::string fourCC(int32_t id) {
    const uint32_t u = static_cast<uint32_t>(id);
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((u >> shift) & 0xFF);
        if (c < 0x20 || c > 0x7E) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%08X", u);
            return hex;
        }
        s += c;
    }
    return s;
}

std::vector<uint8_t> encodeFxp(const Preset& p) {
    std::vector<uint8_t> out;
    out.reserve(kHeaderBytes + p.chunk.size());
    put(out, tag("CcnK"));
    put(out, static_cast<uint32_t>(kHeaderBytes - 8 + p.chunk.size()));
    put(out, tag("FPCh"));
    put(out, 1);
    put(out, static_cast<uint32_t>(p.pluginId));
    put(out, static_cast<uint32_t>(p.pluginVersion));
    put(out, static_cast<uint32_t>(p.numPrograms));
    char name[kNameBytes] = {};
    std::memcpy(name, p.name.data(), p.name.size() < kNameBytes - 1 ? p.name.size() : kNameBytes - 1);
    out.insert(out.end(), name, name + kNameBytes);
    put(out, static_cast<uint32_t>(p.chunk.size()));
    out.insert(out.end(), p.chunk.begin(), p.chunk.end());
    return out;
}

Preset decodeFxp(const std::vector<uint8_t>& in) {
    if (in.size() < 12 || get(in, 0) != tag("CcnK")) throw Error("not a VST preset file (no 'CcnK' header)");
    const uint32_t kind = get(in, 8);
    if (kind == tag("FxCk")) throw Error("a preset of parameter values; only state-chunk presets (FPCh) are supported");
    if (kind == tag("FBCh") || kind == tag("FxBk")) throw Error("a bank file (.fxb), not a single preset (.fxp)");
    if (kind != tag("FPCh")) throw Error("unknown preset kind '" + fourCC(static_cast<int32_t>(kind)) + "'");
    if (in.size() < kHeaderBytes) throw Error("preset header cut short");
    const uint32_t byteSize = get(in, 4);
    const uint32_t version = get(in, 12);
    if (version < 1 || version > 2) throw Error("preset version " + std::to_string(version) + " is not supported");
    const uint32_t chunkSize = get(in, 56);
    if (chunkSize > in.size() - kHeaderBytes) throw Error("preset chunk cut short");
    if (byteSize < kHeaderBytes - 8 + uint64_t(chunkSize)) throw Error("preset size field is smaller than its chunk");

    Preset p;
    p.pluginId = static_cast<int32_t>(get(in, 16));
    p.pluginVersion = static_cast<int32_t>(get(in, 20));
    p.numPrograms = static_cast<int32_t>(get(in, 24));
    const char* name = reinterpret_cast<const char*>(in.data() + 28);
    p.name.assign(name, strnlen(name, kNameBytes));
    p.chunk.assign(in.begin() + kHeaderBytes, in.begin() + kHeaderBytes + chunkSize);
    return p;
}

}  // namespace render
