// Instance::process: the per-block frame around the effect's process operation.
#include <cstring>

#include "framework/fp_control.h"
#include "framework/instance.h"

namespace ovra {
namespace {

void sortAndClampEvents(MidiEvent* events, int32_t count, int32_t numSamples) {
    // Stable insertion sort by offset: linear when the host delivers in order,
    // and events at the same offset keep their delivery order.
    for (int32_t i = 1; i < count; ++i) {
        const MidiEvent e = events[i];
        int32_t j = i;
        while (j > 0 && events[j - 1].sampleOffset > e.sampleOffset) {
            events[j] = events[j - 1];
            --j;
        }
        events[j] = e;
    }
    for (int32_t i = 0; i < count; ++i)
        if (events[i].sampleOffset >= numSamples) events[i].sampleOffset = numSamples - 1;
}

bool isInput(float* buffer, float** inputs, int32_t numInputs) {
    if (inputs == nullptr) return false;
    for (int32_t i = 0; i < numInputs; ++i)
        if (inputs[i] == buffer) return true;
    return false;
}

}  // namespace

void Instance::process(float** inputs, float** outputs, int32_t numSamples) {
    ScopedFlushToZero flushToZero;
    Plugin& fx = *effect_;
    const int32_t numInputs = fx.descriptor_.numInputs;
    const int32_t numOutputs = fx.descriptor_.numOutputs;

    bool ready = prepared_.load(std::memory_order_acquire);
    if (!ready && !preparing_.exchange(true, std::memory_order_acquire)) {
        ready = prepareHeld(blockSize_ > 0 ? blockSize_ : numSamples);
        preparing_.store(false, std::memory_order_release);
    }
    if (!ready) {
        // Without its storage the effect cannot run (it could not be had, or
        // another thread is preparing it): answer the block with silence,
        // in-place buffers included, and try again next block.
        for (int32_t ch = 0; ch < numOutputs; ++ch)
            if (outputs[ch] != nullptr) std::memset(outputs[ch], 0, sizeof(float) * static_cast<size_t>(numSamples));
        return;
    }
    if (resetPending_.exchange(false, std::memory_order_acq_rel)) fx.reset();
    if (numSamples > blockSize_) blockSize_ = numSamples;

    ProcessContext ctx{};
    ctx.inputs = inputs;
    ctx.outputs = outputs;
    ctx.numInputs = numInputs;
    ctx.numOutputs = numOutputs;
    ctx.numSamples = numSamples;
    ctx.tempo = 120.0;
    ctx.timeSigNumerator = 4;
    ctx.timeSigDenominator = 4;

    sortAndClampEvents(inEvents_, numInEvents_, numSamples);
    ctx.events = inEvents_;
    ctx.numEvents = numInEvents_;
    ctx.sampleRate = sampleRate_;

    if (host_ != nullptr) ctx.hasTransport = host_->readTransport(ctx);

    for (int32_t ch = 0; ch < numOutputs; ++ch) {
        float* out = outputs[ch];
        if (out != nullptr && !isInput(out, inputs, numInputs))
            std::memset(out, 0, sizeof(float) * static_cast<size_t>(numSamples));
    }

    fx.numOutEvents_ = 0;
    fx.process(ctx);
    const int32_t outCount = fx.numOutEvents_;
    numInEvents_ = 0;

    if (outCount != 0 && host_ != nullptr && fx.descriptor_.sendsMidi) {
        host_->sendEvents(fx.outEvents_, outCount > kMaxEvents ? kMaxEvents : outCount);
        fx.numOutEvents_ = 0;
    }
}

}  // namespace ovra
