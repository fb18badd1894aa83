#include "vst2/host_link.h"

#include <cstring>

namespace vst {

bool CallbackLink::readTransport(ovra::ProcessContext& ctx) {
    if (callback_ == nullptr || effect_ == nullptr) return false;
    const intptr_t answer = callback_(effect_, hostop::GetTime, 0, kTimeRequestMask, nullptr, 0.0f);
    if (answer == 0) return false;
    const VstTimeInfo& t = *reinterpret_cast<const VstTimeInfo*>(answer);
    const int32_t f = t.flags;
    ctx.playing = (f & kTimePlaying) != 0;
    ctx.recording = (f & kTimeRecording) != 0;
    ctx.cycleActive = (f & kTimeCycleActive) != 0;
    ctx.tempoValid = (f & kTimeTempoValid) != 0;
    ctx.ppqValid = (f & kTimePpqValid) != 0;
    if (f & kTimeTempoValid) ctx.tempo = t.tempo;
    if (f & kTimePpqValid) ctx.ppqPosition = t.ppqPos;
    if (f & kTimeBarsValid) ctx.barStartPosition = t.barStartPos;
    if (f & kTimeCycleValid) {
        ctx.cycleStart = t.cycleStartPos;
        ctx.cycleEnd = t.cycleEndPos;
    }
    if (f & kTimeSigValid) {
        ctx.timeSigNumerator = t.timeSigNumerator;
        ctx.timeSigDenominator = t.timeSigDenominator;
    }
    ctx.samplePosition = t.samplePos;
    return true;
}

void CallbackLink::sendEvents(const ovra::MidiEvent* events, int32_t count) {
    if (callback_ == nullptr || effect_ == nullptr) return;
    for (int32_t i = 0; i < count; ++i) {
        VstMidiEvent& h = midiEvents_[i];
        std::memset(&h, 0, sizeof h);
        h.type = kEventTypeMidi;
        h.byteSize = static_cast<int32_t>(sizeof(VstMidiEvent));
        h.deltaFrames = events[i].sampleOffset;
        h.midiData[0] = events[i].data[0];
        h.midiData[1] = events[i].data[1];
        h.midiData[2] = events[i].data[2];
        eventPointers_[i] = &h;
    }
    eventList_.numEvents = count;
    eventList_.reserved = 0;
    for (int32_t i = 0; i < count; ++i) eventList_.events[i] = reinterpret_cast<VstEvent*>(eventPointers_[i]);
    callback_(effect_, hostop::ProcessEvents, 0, 0, &eventList_, 0.0f);
}

}  // namespace vst
