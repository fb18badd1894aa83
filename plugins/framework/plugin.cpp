#include "framework/plugin.h"

#include <new>
#include <utility>

namespace ovra {

Plugin::~Plugin() {
    for (std::atomic<float>* cell : values_) delete cell;
}

bool Plugin::prepare(double, int32_t) { return true; }
void Plugin::reset() {}
void Plugin::parameterChanged(int32_t, float) {}
void Plugin::saveExtraState(ByteBuffer&) {}
void Plugin::loadExtraState(const uint8_t*, uint32_t) {}
bool Plugin::formatParameterText(int32_t, std::string&, float) { return false; }

int32_t Plugin::addParameter(const ParamInfo& info) {
    params_.push_back(info);
    values_.push_back(new std::atomic<float>(info.toNormalized(info.defaultValue)));
    return static_cast<int32_t>(params_.size()) - 1;
}

void Plugin::addProgram(Program program) { programs_.push_back(std::move(program)); }

bool Plugin::sendEvent(const MidiEvent& event) {
    if (numOutEvents_ >= kMaxEvents) return false;
    outEvents_[numOutEvents_++] = event;
    return true;
}

}  // namespace ovra
