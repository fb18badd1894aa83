#include "framework/plugin.h"

#include <cmath>
#include <new>

namespace ovra {

Plugin::~Plugin() {
    for (std::atomic<float>* cell : values) delete cell;
}

bool Plugin::prepare(double, int32_t) { return true; }
void Plugin::reset() {}
void Plugin::parameterChanged(int32_t, float) {}
void Plugin::saveExtraState(ByteBuffer&) {}
void Plugin::loadExtraState(const uint8_t*, uint32_t) {}
bool Plugin::formatParameterText(int32_t, std::string&, float) { return false; }

bool Plugin::runPrepare(int32_t maxBlockSize) {
    prepared = prepare(sampleRate, maxBlockSize);
    return prepared;
}

void Plugin::resume() {
    if (!prepared) runPrepare(blockSize);
    reset();
    numInEvents = 0;
}

int32_t Plugin::addParameter(const ParamInfo& info) {
    params.push_back(info);
    values.push_back(new std::atomic<float>(info.toNormalized(info.defaultValue)));
    return static_cast<int32_t>(params.size()) - 1;
}

void Plugin::setNormalized(int32_t index, float normalized) {
    if (std::isnan(normalized)) return;
    const float n = normalized > 1.0f ? 1.0f : (normalized < 0.0f ? 0.0f : normalized);
    values[static_cast<size_t>(index)]->store(n, std::memory_order_relaxed);
    parameterChanged(index, params[static_cast<size_t>(index)].toPlain(n));
}

void Plugin::setPlain(int32_t index, float plain) {
    if (std::isnan(plain)) return;
    setNormalized(index, params[static_cast<size_t>(index)].toNormalized(plain));
}

std::string Plugin::displayText(int32_t index) {
    const float plain = plainValue(index);
    std::string text;
    if (formatParameterText(index, text, plain)) return text;
    return params[static_cast<size_t>(index)].toText(plain);
}

}  // namespace ovra
