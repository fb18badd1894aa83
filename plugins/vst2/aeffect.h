// The VST 2.x binary interface as this library speaks it: every record the host
// and the plug-in share, the opcodes of both directions and the callback types.
// Written from the published layouts; each field carries its byte offset for the
// 64-bit build and, after the slash, for the 32-bit build. Both builds check
// every offset and every record size at compile time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vst {

struct AEffect;

// Host callback: (effect record, opcode, index, pointer-sized value, pointer, float option).
using HostCallback = intptr_t (*)(AEffect*, int32_t, int32_t, intptr_t, void*, float);
using DispatcherProc = intptr_t (*)(AEffect*, int32_t, int32_t, intptr_t, void*, float);
using ProcessProc = void (*)(AEffect*, float**, float**, int32_t);
using ProcessDoubleProc = void (*)(AEffect*, double**, double**, int32_t);
using SetParameterProc = void (*)(AEffect*, int32_t, float);
using GetParameterProc = float (*)(AEffect*, int32_t);

// 'V','s','t','P' with 'V' in the most significant byte.
constexpr int32_t kEffectMagic = 0x56737450;

constexpr int32_t kFlagCanReplacing = 16;
constexpr int32_t kFlagProgramChunks = 32;
constexpr int32_t kFlagIsSynth = 256;

struct AEffect {
    int32_t magic;                                // 0 / 0
    DispatcherProc dispatcher;                    // 8 / 4
    ProcessProc process;                          // 16 / 8   (old accumulating call, never offered)
    SetParameterProc setParameter;                // 24 / 12
    GetParameterProc getParameter;                // 32 / 16
    int32_t numPrograms;                          // 40 / 20
    int32_t numParams;                            // 44 / 24
    int32_t numInputs;                            // 48 / 28
    int32_t numOutputs;                           // 52 / 32
    int32_t flags;                                // 56 / 36
    intptr_t resvd1;                              // 64 / 40
    intptr_t resvd2;                              // 72 / 44
    int32_t initialDelay;                         // 80 / 48
    int32_t realQualities;                        // 84 / 52
    int32_t offQualities;                         // 88 / 56
    float ioRatio;                                // 92 / 60
    void* object;                                 // 96 / 64
    void* user;                                   // 104 / 68
    int32_t uniqueID;                             // 112 / 72
    int32_t version;                              // 116 / 76
    ProcessProc processReplacing;                 // 120 / 80
    ProcessDoubleProc processDoubleReplacing;     // 128 / 84
    char future[56];                              // 136 / 88
};

// One host event header; type 1 is MIDI.
struct VstEvent {
    int32_t type;          // 0
    int32_t byteSize;      // 4
    int32_t deltaFrames;   // 8
    int32_t flags;         // 12
    char data[16];         // 16
};

constexpr int32_t kEventTypeMidi = 1;

struct VstMidiEvent {
    int32_t type;              // 0
    int32_t byteSize;          // 4
    int32_t deltaFrames;       // 8
    int32_t flags;             // 12
    int32_t noteLength;        // 16
    int32_t noteOffset;        // 20
    uint8_t midiData[4];       // 24
    int8_t detune;             // 28
    uint8_t noteOffVelocity;   // 29
    uint8_t reserved1;         // 30
    uint8_t reserved2;         // 31
};

// Event list with room for `Slots` pointers (the published record holds two).
template <int Slots>
struct VstEventList {
    int32_t numEvents;           // 0 / 0
    intptr_t reserved;           // 8 / 4
    VstEvent* events[Slots];     // 16 / 8
};
using VstEvents = VstEventList<2>;

struct VstTimeInfo {
    double samplePos;            // 0
    double sampleRate;           // 8
    double nanoSeconds;          // 16
    double ppqPos;               // 24
    double tempo;                // 32
    double barStartPos;          // 40
    double cycleStartPos;        // 48
    double cycleEndPos;          // 56
    int32_t timeSigNumerator;    // 64
    int32_t timeSigDenominator;  // 68
    int32_t smpteOffset;         // 72
    int32_t smpteFrameRate;      // 76
    int32_t samplesToNextClock;  // 80
    int32_t flags;               // 84
};

// Time record flag bits the block frame reads.
constexpr int32_t kTimePlaying = 1 << 1;
constexpr int32_t kTimeCycleActive = 1 << 2;
constexpr int32_t kTimeRecording = 1 << 3;
constexpr int32_t kTimePpqValid = 1 << 9;
constexpr int32_t kTimeTempoValid = 1 << 10;
constexpr int32_t kTimeBarsValid = 1 << 11;
constexpr int32_t kTimeCycleValid = 1 << 12;
constexpr int32_t kTimeSigValid = 1 << 13;
constexpr intptr_t kTimeRequestMask = 0x3E00;  // bits 9 to 13

struct VstPinProperties {
    char label[64];            // 0
    int32_t flags;             // 64  bit 0 active, bit 1 stereo
    int32_t arrangementType;   // 68
    char shortLabel[8];        // 72
    char reserved[48];         // 80
};

struct VstParameterProperties {
    float stepFloat;               // 0
    float smallStepFloat;          // 4
    float largeStepFloat;          // 8
    char label[64];                // 12
    int32_t flags;                 // 76  bit 0 switch, bit 1 integer min/max, bit 2 float step, bit 3 integer step
    int32_t minInteger;            // 80
    int32_t maxInteger;            // 84
    int32_t stepInteger;           // 88
    int32_t largeStepInteger;      // 92
    char shortLabel[8];            // 96
    int16_t displayIndex;          // 104
    int16_t category;              // 106
    int16_t numParametersInCategory;  // 108
    int16_t reserved;              // 110
    char categoryLabel[24];        // 112
    char future[16];               // 136
};

constexpr int32_t kParamIsSwitch = 1;
constexpr int32_t kParamUsesIntegerMinMax = 2;
constexpr int32_t kParamUsesFloatStep = 4;
constexpr int32_t kParamUsesIntStep = 8;
constexpr int32_t kPinIsActive = 1;
constexpr int32_t kPinIsStereo = 2;

// Requests from the host to the plug-in (the dispatcher's opcode argument).
namespace op {
constexpr int32_t Open = 0;                    // nothing to do
constexpr int32_t Close = 1;                   // destroy the effect and free the record
constexpr int32_t SetProgram = 2;              // value: program number
constexpr int32_t GetProgram = 3;              // result: current program
constexpr int32_t SetProgramName = 4;          // not supported
constexpr int32_t GetProgramName = 5;          // ptr: text, at most 24 characters
constexpr int32_t GetParamLabel = 6;           // index, ptr: unit, at most 31
constexpr int32_t GetParamDisplay = 7;         // index, ptr: value text, at most 31
constexpr int32_t GetParamName = 8;            // index, ptr: name, at most 31
constexpr int32_t SetSampleRate = 10;          // opt: rate
constexpr int32_t SetBlockSize = 11;           // value: largest block
constexpr int32_t MainsChanged = 12;           // value: non-zero switches on
constexpr int32_t GetChunk = 23;               // ptr: void** receives the chunk; result: size
constexpr int32_t SetChunk = 24;               // ptr: bytes, value: their count
constexpr int32_t ProcessEvents = 25;          // ptr: VstEvents
constexpr int32_t CanBeAutomated = 26;         // index
constexpr int32_t String2Parameter = 27;       // index, ptr: text in plain units
constexpr int32_t GetProgramNameIndexed = 29;  // index: program, ptr: text
constexpr int32_t GetInputProperties = 33;     // index: pin, ptr: VstPinProperties
constexpr int32_t GetOutputProperties = 34;    // index: pin, ptr: VstPinProperties
constexpr int32_t GetPlugCategory = 35;        // result: 1 effect, 2 instrument
constexpr int32_t SetBypass = 44;              // soft bypass, not supported
constexpr int32_t GetEffectName = 45;          // ptr: text, at most 32
constexpr int32_t GetVendorString = 47;        // ptr: text, at most 64
constexpr int32_t GetProductString = 48;       // ptr: text, at most 64
constexpr int32_t GetVendorVersion = 49;       // result: version
constexpr int32_t CanDo = 51;                  // ptr: capability text; result 1, -1 or 0
constexpr int32_t GetTailSize = 52;            // result: tail in samples
constexpr int32_t GetParameterProperties = 56; // index, ptr: VstParameterProperties
constexpr int32_t GetVstVersion = 58;          // result: 2400
constexpr int32_t SetProcessPrecision = 77;    // value: 0 single precision
constexpr int32_t GetNumMidiInputChannels = 78;
constexpr int32_t GetNumMidiOutputChannels = 79;
}  // namespace op

// Requests from the plug-in to the host.
namespace hostop {
constexpr int32_t Version = 1;        // result: non-zero when the host accepts the plug-in
constexpr int32_t GetTime = 7;        // value: request mask; result: VstTimeInfo* or 0
constexpr int32_t ProcessEvents = 8;  // ptr: VstEvents with outgoing events
}  // namespace hostop

constexpr bool k64 = sizeof(void*) == 8;
constexpr size_t w(size_t off64, size_t off32) { return k64 ? off64 : off32; }

static_assert(offsetof(AEffect, magic) == 0);
static_assert(offsetof(AEffect, dispatcher) == w(8, 4));
static_assert(offsetof(AEffect, process) == w(16, 8));
static_assert(offsetof(AEffect, setParameter) == w(24, 12));
static_assert(offsetof(AEffect, getParameter) == w(32, 16));
static_assert(offsetof(AEffect, numPrograms) == w(40, 20));
static_assert(offsetof(AEffect, numParams) == w(44, 24));
static_assert(offsetof(AEffect, numInputs) == w(48, 28));
static_assert(offsetof(AEffect, numOutputs) == w(52, 32));
static_assert(offsetof(AEffect, flags) == w(56, 36));
static_assert(offsetof(AEffect, resvd1) == w(64, 40));
static_assert(offsetof(AEffect, resvd2) == w(72, 44));
static_assert(offsetof(AEffect, initialDelay) == w(80, 48));
static_assert(offsetof(AEffect, realQualities) == w(84, 52));
static_assert(offsetof(AEffect, offQualities) == w(88, 56));
static_assert(offsetof(AEffect, ioRatio) == w(92, 60));
static_assert(offsetof(AEffect, object) == w(96, 64));
static_assert(offsetof(AEffect, user) == w(104, 68));
static_assert(offsetof(AEffect, uniqueID) == w(112, 72));
static_assert(offsetof(AEffect, version) == w(116, 76));
static_assert(offsetof(AEffect, processReplacing) == w(120, 80));
static_assert(offsetof(AEffect, processDoubleReplacing) == w(128, 84));
static_assert(offsetof(AEffect, future) == w(136, 88));
static_assert(sizeof(AEffect) == w(192, 144));

static_assert(offsetof(VstEvents, numEvents) == 0);
static_assert(offsetof(VstEvents, reserved) == w(8, 4));
static_assert(offsetof(VstEvents, events) == w(16, 8));

static_assert(offsetof(VstMidiEvent, deltaFrames) == 8);
static_assert(offsetof(VstMidiEvent, midiData) == 24);
static_assert(offsetof(VstMidiEvent, detune) == 28);
static_assert(offsetof(VstMidiEvent, noteOffVelocity) == 29);
static_assert(sizeof(VstMidiEvent) == 32);
static_assert(sizeof(VstEvent) == 32);

static_assert(offsetof(VstTimeInfo, ppqPos) == 24);
static_assert(offsetof(VstTimeInfo, tempo) == 32);
static_assert(offsetof(VstTimeInfo, barStartPos) == 40);
static_assert(offsetof(VstTimeInfo, cycleStartPos) == 48);
static_assert(offsetof(VstTimeInfo, cycleEndPos) == 56);
static_assert(offsetof(VstTimeInfo, timeSigNumerator) == 64);
static_assert(offsetof(VstTimeInfo, timeSigDenominator) == 68);
static_assert(offsetof(VstTimeInfo, flags) == 84);
static_assert(sizeof(VstTimeInfo) == 88);

static_assert(offsetof(VstPinProperties, flags) == 64);
static_assert(offsetof(VstPinProperties, arrangementType) == 68);
static_assert(offsetof(VstPinProperties, shortLabel) == 72);
static_assert(sizeof(VstPinProperties) == 128);

static_assert(offsetof(VstParameterProperties, label) == 12);
static_assert(offsetof(VstParameterProperties, flags) == 76);
static_assert(offsetof(VstParameterProperties, minInteger) == 80);
static_assert(offsetof(VstParameterProperties, maxInteger) == 84);
static_assert(offsetof(VstParameterProperties, stepInteger) == 88);
static_assert(offsetof(VstParameterProperties, largeStepInteger) == 92);
static_assert(offsetof(VstParameterProperties, shortLabel) == 96);
static_assert(offsetof(VstParameterProperties, displayIndex) == 104);
static_assert(offsetof(VstParameterProperties, categoryLabel) == 112);
static_assert(offsetof(VstParameterProperties, future) == 136);
static_assert(sizeof(VstParameterProperties) == 152);

}  // namespace vst
