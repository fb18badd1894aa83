// The instance's programs and its state chunk: the two ways a host puts the
// effect into a stored state.
#include "framework/instance.h"
#include "framework/state_records.h"

#include <cmath>
#include <cstring>

namespace ovra {
namespace {

constexpr uint8_t kMagic[4] = {'O', 'V', 'R', 'P'};
constexpr uint32_t kVersion = 2;
constexpr size_t kHeaderSize = 12;

uint32_t readU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

float readFloat(const uint8_t* p) {
    const uint32_t bits = readU32(p);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

int32_t findParam(const Plugin& plugin, const uint8_t* id, size_t n) {
    for (size_t i = 0; i < plugin.params().size(); ++i) {
        const std::string& pid = plugin.params()[i].id;
        if (pid.size() == n && std::memcmp(pid.data(), id, n) == 0) return static_cast<int32_t>(i);
    }
    return -1;
}

// Walks the records without applying them. Returns the position after the
// last record, or 0 when a record runs past the end. Every bound is a
// remaining-length comparison, so nothing can wrap on a 32-bit build.
size_t walkRecords(const uint8_t* data, size_t size, uint32_t count, bool withNormalized) {
    size_t pos = kHeaderSize;
    const size_t recordTail = withNormalized ? 9 : 5;
    for (uint32_t r = 0; r < count; ++r) {
        if (pos >= size) return 0;
        const size_t n = data[pos];
        if (n + recordTail > size - pos) return 0;
        pos += n + recordTail;
    }
    return pos;
}

}  // namespace

long readStateRecords(const uint8_t* data, size_t size, StateRecord* out, size_t capacity) {
    if (data == nullptr || size < kHeaderSize || std::memcmp(data, kMagic, 4) != 0) return -1;
    const uint32_t count = readU32(data + 8);
    const bool withNormalized = readU32(data + 4) >= 2;
    if (walkRecords(data, size, count, withNormalized) == 0) return -1;
    size_t pos = kHeaderSize;
    for (uint32_t r = 0; r < count; ++r) {
        const size_t n = data[pos];
        if (r < capacity)
            out[r] = {data + pos + 1, n, readFloat(data + pos + 1 + n), withNormalized ? readFloat(data + pos + 5 + n) : -1.0f};
        pos += n + (withNormalized ? 9 : 5);
    }
    return static_cast<long>(count);
}

int32_t Instance::numPrograms() const {
    const size_t n = effect_->programs().size();
    return n == 0 ? 1 : static_cast<int32_t>(n);
}

void Instance::setProgram(int32_t program) {
    const std::vector<Program>& programs = effect_->programs();
    if (program < 0 || programs.empty() || static_cast<size_t>(program) >= programs.size()) return;
    currentProgram_ = program;
    const Program& prog = programs[static_cast<size_t>(program)];
    for (size_t i = 0; i < effect_->params().size() && i < prog.values.size(); ++i)
        setPlain(static_cast<int32_t>(i), prog.values[i]);
    resetPending_.store(true, std::memory_order_release);
}

const char* Instance::programName(int32_t k) const {
    const std::vector<Program>& programs = effect_->programs();
    if (k < 0) return nullptr;
    if (programs.empty()) return k == 0 ? "Default" : nullptr;
    if (static_cast<size_t>(k) >= programs.size()) return nullptr;
    return programs[static_cast<size_t>(k)].name.c_str();
}

const char* Instance::currentProgramName() const {
    const char* n = programName(effect_->programs().empty() ? 0 : currentProgram_);
    return n != nullptr ? n : "";
}

bool Instance::saveState() {
    const Plugin& plugin = *effect_;
    ByteBuffer& out = chunk_;
    out.clear();
    bool ok = out.append(kMagic, 4) && out.appendU32(kVersion) &&
              out.appendU32(static_cast<uint32_t>(plugin.params().size()));
    for (size_t i = 0; ok && i < plugin.params().size(); ++i) {
        const std::string& id = plugin.params()[i].id;
        const size_t n = id.size() < 255 ? id.size() : 255;
        const float cell = plugin.value(static_cast<int32_t>(i));
        ok = out.appendByte(static_cast<uint8_t>(n)) && out.append(id.data(), n) &&
             out.appendFloat(plugin.params()[i].toPlain(cell)) && out.appendFloat(cell);
    }
    if (!ok) return false;
    // An effect whose extra state could not be written in full gets no chunk
    // at all rather than one that silently lacks it.
    ByteBuffer extra;
    effect_->saveExtraState(extra);
    if (extra.failed()) return false;
    return out.appendU32(static_cast<uint32_t>(extra.size())) && out.append(extra.data(), extra.size());
}

bool Instance::stateIsOwn(const uint8_t* data, intptr_t signedSize) const {
    if (data == nullptr || signedSize < 0) return false;
    const size_t size = static_cast<size_t>(signedSize);
    if (size < kHeaderSize || std::memcmp(data, kMagic, 4) != 0) return false;
    const uint32_t count = readU32(data + 8);
    const bool withNormalized = readU32(data + 4) >= 2;
    if (walkRecords(data, size, count, withNormalized) == 0) return false;
    size_t pos = kHeaderSize;
    for (uint32_t r = 0; r < count; ++r) {
        const size_t n = data[pos];
        if (findParam(*effect_, data + pos + 1, n) >= 0) return true;
        pos += n + (withNormalized ? 9 : 5);
    }
    return false;
}

bool Instance::loadState(const uint8_t* data, intptr_t signedSize) {
    if (data == nullptr || signedSize < 0) return false;
    const size_t size = static_cast<size_t>(signedSize);
    if (size < kHeaderSize || std::memcmp(data, kMagic, 4) != 0) return false;
    const uint32_t version = readU32(data + 4);
    const uint32_t count = readU32(data + 8);
    const bool withNormalized = version >= 2;

    const size_t end = walkRecords(data, size, count, withNormalized);
    if (end == 0) return false;

    size_t pos = kHeaderSize;
    for (uint32_t r = 0; r < count; ++r) {
        const size_t n = data[pos];
        const uint8_t* id = data + pos + 1;
        const float plain = readFloat(data + pos + 1 + n);
        const float normalized = withNormalized ? readFloat(data + pos + 5 + n) : -1.0f;
        pos += n + (withNormalized ? 9 : 5);

        const int32_t index = findParam(*effect_, id, n);
        if (index < 0) continue;
        const ParamInfo& info = param(index);
        // A saved normalized value that agrees with its plain value is taken
        // bit for bit; otherwise the plain value decides, so a chunk from an
        // effect whose range has changed restores what the user heard.
        const bool trusted = normalized >= 0.0f && normalized <= 1.0f &&
                             std::fabs(info.toPlain(normalized) - plain) <= (std::fabs(plain) + 1.0f) * 0.0001f;
        float stored = normalized;
        if (!trusted) {
            // A record without a number carries no value: skipped like an
            // unknown one (a toggle would otherwise read NaN as off).
            if (std::isnan(plain)) continue;
            stored = info.toNormalized(plain);
            if (std::isnan(stored)) continue;
        }
        setNormalized(index, stored);
    }

    if (size - end >= 4) {
        const uint32_t extraLength = readU32(data + end);
        if (extraLength != 0 && extraLength <= size - end - 4) effect_->loadExtraState(data + end + 4, extraLength);
    }
    resetPending_.store(true, std::memory_order_release);
    return true;
}

}  // namespace ovra
