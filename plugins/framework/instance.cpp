#include "framework/instance.h"

#include <cmath>
#include <thread>

namespace ovra {

void Instance::setSampleRate(double rate) {
    sampleRate_ = rate;
    prepared_.store(false, std::memory_order_release);
}

void Instance::setBlockSize(int32_t maxFrames) {
    blockSize_ = maxFrames;
    prepared_.store(false, std::memory_order_release);
}

bool Instance::prepareHeld(int32_t maxBlockSize) {
    if (!prepared_.load(std::memory_order_acquire))
        prepared_.store(effect_->prepare(sampleRate_, maxBlockSize), std::memory_order_release);
    return prepared_.load(std::memory_order_relaxed);
}

void Instance::switchOn() {
    if (!prepared_.load(std::memory_order_acquire)) {
        while (preparing_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
        prepareHeld(blockSize_);
        preparing_.store(false, std::memory_order_release);
    }
    effect_->reset();
    numInEvents_ = 0;
}

bool Instance::queueEvent(const MidiEvent& event) {
    if (numInEvents_ >= kMaxEvents) return false;
    inEvents_[numInEvents_++] = event;
    return true;
}

void Instance::setNormalized(int32_t index, float normalized) {
    if (std::isnan(normalized)) return;
    const float n = normalized > 1.0f ? 1.0f : (normalized < 0.0f ? 0.0f : normalized);
    effect_->values_[static_cast<size_t>(index)]->store(n, std::memory_order_relaxed);
    effect_->parameterChanged(index, param(index).toPlain(n));
}

void Instance::setPlain(int32_t index, float plain) {
    if (std::isnan(plain)) return;
    setNormalized(index, param(index).toNormalized(plain));
}

bool Instance::setText(int32_t index, const char* text) {
    float plain = 0.0f;
    if (!param(index).fromText(text, plain)) return false;
    setPlain(index, plain);
    return true;
}

std::string Instance::displayText(int32_t index) {
    const float plain = plainValue(index);
    std::string text;
    if (effect_->formatParameterText(index, text, plain)) return text;
    return param(index).toText(plain);
}

}  // namespace ovra
