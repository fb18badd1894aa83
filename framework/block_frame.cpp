// The per-block frame around the effect's process operation.
#include <cstring>

#include "framework/fp_control.h"
#include "framework/plugin.h"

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

void Plugin::processBlock(float** inputs, float** outputs, int32_t numSamples) {
    ScopedFlushToZero flushToZero;

    if (!prepared && !runPrepare(blockSize > 0 ? blockSize : numSamples)) {
        // Without its storage the effect cannot run: answer the block with
        // silence, in-place buffers included, and try again next block.
        for (int32_t ch = 0; ch < numOutputs; ++ch)
            if (outputs[ch] != nullptr) std::memset(outputs[ch], 0, sizeof(float) * static_cast<size_t>(numSamples));
        return;
    }
    if (resetPending.exchange(false, std::memory_order_acq_rel)) reset();
    if (numSamples > blockSize) blockSize = numSamples;

    ProcessContext ctx{};
    ctx.inputs = inputs;
    ctx.outputs = outputs;
    ctx.numInputs = numInputs;
    ctx.numOutputs = numOutputs;
    ctx.numSamples = numSamples;
    ctx.tempo = 120.0;
    ctx.timeSigNumerator = 4;
    ctx.timeSigDenominator = 4;

    sortAndClampEvents(inEvents, numInEvents, numSamples);
    ctx.events = inEvents;
    ctx.numEvents = numInEvents;
    ctx.sampleRate = sampleRate;

    if (host != nullptr) ctx.hasTransport = host->readTransport(ctx);

    for (int32_t ch = 0; ch < numOutputs; ++ch) {
        float* out = outputs[ch];
        if (out != nullptr && !isInput(out, inputs, numInputs))
            std::memset(out, 0, sizeof(float) * static_cast<size_t>(numSamples));
    }

    numOutEvents = 0;
    process(ctx);
    const int32_t outCount = numOutEvents;
    numInEvents = 0;

    if (outCount != 0 && host != nullptr && sendsMidi) {
        host->sendEvents(outEvents, outCount > kMaxEvents ? kMaxEvents : outCount);
        numOutEvents = 0;
    }
}

}  // namespace ovra
