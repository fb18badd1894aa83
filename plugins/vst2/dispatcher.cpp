#include "vst2/dispatcher.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/instance.h"
#include "vst2/host_link.h"

namespace vst {
namespace {

// Text limits in characters; the host's buffer holds the limit plus the NUL.
constexpr size_t kProgramNameMax = 24;
constexpr size_t kParamTextMax = 31;
constexpr size_t kEffectNameMax = 32;
constexpr size_t kVendorMax = 64;
constexpr size_t kLabelMax = 63;
constexpr size_t kShortLabelMax = 7;

void copyText(void* dst, const char* src, size_t limit) {
    if (dst == nullptr) return;
    char* d = static_cast<char*>(dst);
    size_t n = 0;
    if (src != nullptr)
        while (n < limit && src[n] != '\0') ++n;
    if (n != 0) std::memcpy(d, src, n);
    d[n] = '\0';
}

uint8_t midiSize(uint8_t status) {
    if (status == 0xF2) return 3;
    if (status == 0xF1 || status == 0xF3) return 2;
    if (status >= 0xF0) return 1;
    if (status >= 0xC0 && status <= 0xDF) return 2;
    return 3;
}

intptr_t deliverEvents(ovra::Instance& p, const void* list) {
    if (list == nullptr) return 1;
    // The host's list: count, a pointer-sized reserved word, then the pointers.
    // The record declares two slots; the host's array runs as long as its
    // count, so it is walked from its address rather than indexed as declared.
    const auto* events = static_cast<const VstEvents*>(list);
    const int32_t count = events->numEvents;
    VstEvent* const* pointers = reinterpret_cast<VstEvent* const*>(static_cast<const uint8_t*>(list) +
                                                                   offsetof(VstEvents, events));
    for (int32_t i = 0; i < count; ++i) {
        const VstEvent* e = pointers[i];
        if (e == nullptr || e->type != kEventTypeMidi) continue;
        const auto* m = reinterpret_cast<const VstMidiEvent*>(e);
        ovra::MidiEvent out;
        out.sampleOffset = m->deltaFrames < 0 ? 0 : m->deltaFrames;
        out.data[0] = m->midiData[0];
        out.data[1] = m->midiData[1];
        out.data[2] = m->midiData[2];
        out.size = midiSize(m->midiData[0]);
        if (!p.queueEvent(out)) break;
    }
    return 1;
}

intptr_t pinProperties(const ovra::Descriptor& d, int32_t index, void* ptr, bool input) {
    const int32_t count = input ? d.numInputs : d.numOutputs;
    if (index < 0 || index >= count || ptr == nullptr) return 0;
    auto* pin = static_cast<VstPinProperties*>(ptr);
    std::memset(pin, 0, sizeof *pin);
    const char* word = input ? "In" : "Out";
    std::snprintf(pin->label, sizeof pin->label, "%s %d", word, index + 1);
    // The short label is cut to its 8 bytes as a bounded print would cut it.
    char shortLabel[32];
    std::snprintf(shortLabel, sizeof shortLabel, "%s%d", word, index + 1);
    copyText(pin->shortLabel, shortLabel, sizeof pin->shortLabel - 1);
    pin->flags = (index + 1 < count && index % 2 == 0) ? (kPinIsActive | kPinIsStereo) : kPinIsActive;
    return 1;
}

intptr_t parameterProperties(const ovra::ParamInfo& info, void* ptr) {
    auto* props = static_cast<VstParameterProperties*>(ptr);
    std::memset(props, 0, sizeof *props);
    copyText(props->label, info.name.c_str(), kLabelMax);
    copyText(props->shortLabel, info.name.c_str(), kShortLabelMax);
    switch (info.kind) {
        case ovra::ParamKind::Integer:
        case ovra::ParamKind::Choice: {
            // Steps on the normalized scale, not an integer range: hosts that
            // take an integer range pass its plain values to setParameter
            // unscaled, while the value stays normalized for every host. One
            // step is one whole unit: k / 11 is voice k.
            const float span = std::fabs(info.maxValue - info.minValue);
            const float step = span > 0.0f ? 1.0f / span : 1.0f;
            props->flags = kParamUsesFloatStep;
            props->stepFloat = step;
            props->smallStepFloat = step;
            props->largeStepFloat = step;
            break;
        }
        case ovra::ParamKind::Toggle:
            props->flags = kParamIsSwitch;
            break;
        case ovra::ParamKind::Continuous:
            break;
    }
    return 1;
}

intptr_t canDo(const ovra::Descriptor& d, const char* text) {
    if (text == nullptr) return 0;
    const bool midiIn = d.isSynth || d.receivesMidi;
    if (std::strcmp(text, "receiveVstEvents") == 0 || std::strcmp(text, "receiveVstMidiEvent") == 0)
        return midiIn ? 1 : -1;
    if (std::strcmp(text, "sendVstEvents") == 0 || std::strcmp(text, "sendVstMidiEvent") == 0)
        return d.sendsMidi ? 1 : -1;
    if (std::strcmp(text, "receiveVstTimeInfo") == 0) return 1;
    if (std::strcmp(text, "bypass") == 0 || std::strcmp(text, "offline") == 0) return -1;
    return 0;
}

}  // namespace

intptr_t dispatch(AEffect* effect, int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt) {
    ovra::Instance* instance = effect != nullptr ? static_cast<ovra::Instance*>(effect->object) : nullptr;
    if (instance == nullptr) return 0;
    ovra::Instance& p = *instance;
    const ovra::Descriptor& d = p.descriptor();

    switch (opcode) {
        case op::Close: {
            // The entry point installs a CallbackLink with every instance.
            auto* link = static_cast<CallbackLink*>(p.hostLink());
            delete instance;
            delete link;
            std::free(effect);
            return 0;
        }
        case op::SetProgram:
            p.setProgram(static_cast<int32_t>(value));
            return 0;
        case op::GetProgram:
            return p.currentProgram();
        case op::GetProgramName:
            copyText(ptr, p.currentProgramName(), kProgramNameMax);
            return 0;
        case op::GetParamLabel:
            if (!p.validParam(index) || ptr == nullptr) return 0;
            copyText(ptr, p.param(index).unit.c_str(), kParamTextMax);
            return 0;
        case op::GetParamDisplay: {
            if (!p.validParam(index)) return 0;
            // The text is built first: an effect's formatting hook runs even
            // when the host passes no buffer.
            const std::string text = p.displayText(index);
            copyText(ptr, text.c_str(), kParamTextMax);
            return 0;
        }
        case op::GetParamName:
            if (!p.validParam(index) || ptr == nullptr) return 0;
            copyText(ptr, p.param(index).name.c_str(), kParamTextMax);
            return 0;
        case op::SetSampleRate:
            p.setSampleRate(static_cast<double>(opt));
            return 0;
        case op::SetBlockSize:
            p.setBlockSize(static_cast<int32_t>(value));
            return 0;
        case op::MainsChanged:
            if (value != 0)
                p.switchOn();
            else
                p.switchOff();
            return 0;
        case op::GetChunk:
            if (ptr == nullptr || !p.saveState()) return 0;
            *static_cast<void**>(ptr) = p.stateData();
            return static_cast<intptr_t>(p.stateSize());
        case op::SetChunk:
            return p.loadState(static_cast<const uint8_t*>(ptr), value) ? 1 : 0;
        case op::ProcessEvents:
            return deliverEvents(p, ptr);
        case op::CanBeAutomated:
            return p.validParam(index) && p.param(index).automatable ? 1 : 0;
        case op::String2Parameter:
            if (!p.validParam(index) || ptr == nullptr) return 0;
            return p.setText(index, static_cast<const char*>(ptr)) ? 1 : 0;
        case op::GetProgramNameIndexed: {
            const char* name = p.programName(index);
            if (name == nullptr) return 0;
            copyText(ptr, name, kProgramNameMax);
            return 1;
        }
        case op::GetInputProperties:
            return pinProperties(d, index, ptr, true);
        case op::GetOutputProperties:
            return pinProperties(d, index, ptr, false);
        case op::GetPlugCategory:
            return d.isSynth ? 2 : 1;
        case op::GetEffectName:
            copyText(ptr, d.name, kEffectNameMax);
            return 1;
        case op::GetVendorString:
            copyText(ptr, d.vendor, kVendorMax);
            return 1;
        case op::GetProductString:
            copyText(ptr, d.name, kVendorMax);
            return 1;
        case op::GetVendorVersion:
            return d.version;
        case op::CanDo:
            return canDo(d, static_cast<const char*>(ptr));
        case op::GetTailSize:
            return d.tailSize;
        case op::GetParameterProperties:
            if (!p.validParam(index) || ptr == nullptr) return 0;
            return parameterProperties(p.param(index), ptr);
        case op::GetVstVersion:
            return 2400;
        case op::SetProcessPrecision:
            return value == 0 ? 1 : 0;
        case op::GetNumMidiInputChannels:
            return (d.isSynth || d.receivesMidi) ? 16 : 0;
        case op::GetNumMidiOutputChannels:
            return d.sendsMidi ? 16 : 0;
        default:
            return 0;
    }
}

}  // namespace vst
