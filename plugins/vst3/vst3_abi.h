// The VST3 binary interface as this library speaks it: the few COM-style
// interfaces a host and an audio effect share, their interface identifiers,
// and the records passed through them. Written from the published interface
// layouts and C API. Every interface is a pointer to a table of functions
// whose first argument is the interface pointer itself; the tables are
// declared here as plain records, so that the plug-in and the test host fill
// and call them the same way. Each record field carries its byte offset for
// the 64-bit build and, after the slash, for the 32-bit build (both ARM ABIs
// align 64-bit members to 8 bytes); both builds check every offset and size
// at compile time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vst3 {

using tresult = int32_t;
using TBool = uint8_t;
using TChar = char16_t;
using String128 = TChar[128];
using TUID = char[16];
using FIDString = const char*;
using ParamID = uint32_t;
using ParamValue = double;
using SpeakerArrangement = uint64_t;
using UnitID = int32_t;
using ProgramListID = int32_t;

// Results as the interfaces define them outside Windows.
constexpr tresult kNoInterface = -1;
constexpr tresult kResultOk = 0;
constexpr tresult kResultTrue = 0;
constexpr tresult kResultFalse = 1;
constexpr tresult kInvalidArgument = 2;
constexpr tresult kNotImplemented = 3;
constexpr tresult kInternalError = 4;
constexpr tresult kNotInitialized = 5;
constexpr tresult kOutOfMemory = 6;

// An interface identifier from its four published words: outside Windows
// each word is stored most significant byte first.
struct Uid {
    char bytes[16];
};
constexpr Uid makeUid(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return Uid{{static_cast<char>(a >> 24), static_cast<char>(a >> 16), static_cast<char>(a >> 8),
                static_cast<char>(a), static_cast<char>(b >> 24), static_cast<char>(b >> 16),
                static_cast<char>(b >> 8), static_cast<char>(b), static_cast<char>(c >> 24),
                static_cast<char>(c >> 16), static_cast<char>(c >> 8), static_cast<char>(c),
                static_cast<char>(d >> 24), static_cast<char>(d >> 16), static_cast<char>(d >> 8),
                static_cast<char>(d)}};
}

namespace iid {
constexpr Uid FUnknown = makeUid(0x00000000, 0x00000000, 0xC0000000, 0x00000046);
constexpr Uid IPluginBase = makeUid(0x22888DDB, 0x156E45AE, 0x8358B348, 0x08190625);
constexpr Uid IPluginFactory = makeUid(0x7A4D811C, 0x52114A1F, 0xAED9D2EE, 0x0B43BF9F);
constexpr Uid IPluginFactory2 = makeUid(0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB);
constexpr Uid IPluginFactory3 = makeUid(0x4555A2AB, 0xC1234E57, 0x9B122910, 0x36878931);
constexpr Uid IComponent = makeUid(0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802);
constexpr Uid IAudioProcessor = makeUid(0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D);
constexpr Uid IEditController = makeUid(0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E);
constexpr Uid IUnitInfo = makeUid(0x3D4BD6B5, 0x913A4FD2, 0xA886E768, 0xA5EB92C1);
constexpr Uid IBStream = makeUid(0xC3BF6EA2, 0x30994752, 0x9B6BF990, 0x1EE33E9B);
constexpr Uid IParameterChanges = makeUid(0xA4779663, 0x0BB64A56, 0xB44384A8, 0x466FEB9D);
constexpr Uid IParamValueQueue = makeUid(0x01263A18, 0xED074F6F, 0x98C9D356, 0x4686F9BA);
constexpr Uid IEventList = makeUid(0x3A2C4214, 0x346349FE, 0xB2C4F397, 0xB9695A44);
constexpr Uid IComponentHandler = makeUid(0x93A0BEA3, 0x0BD045DB, 0x8E890B0C, 0xC1E46AC6);
constexpr Uid IHostApplication = makeUid(0x58E595CC, 0xDB2D4969, 0x8B6AAF8C, 0x36A664E5);
constexpr Uid IConnectionPoint = makeUid(0x70A4156F, 0x6E6E4026, 0x989148BF, 0xAA60D8D1);
constexpr Uid IEditController2 = makeUid(0x7F4EFE59, 0xF3204967, 0xAC27A3AE, 0xAFB63038);
constexpr Uid IProcessContextRequirements = makeUid(0x2A654303, 0xEF764E3D, 0x95B5FE83, 0x730EF6D0);
}  // namespace iid

// ---------------------------------------------------------------- records

constexpr int32_t kMediaAudio = 0;
constexpr int32_t kMediaEvent = 1;
constexpr int32_t kInput = 0;
constexpr int32_t kOutput = 1;
constexpr int32_t kBusMain = 0;
constexpr uint32_t kBusDefaultActive = 1u << 0;
constexpr int32_t kSample32 = 0;
constexpr int32_t kSample64 = 1;
constexpr int32_t kRealtime = 0;
constexpr int32_t kOffline = 2;
constexpr SpeakerArrangement kSpeakerMono = 1ull << 19;
constexpr SpeakerArrangement kSpeakerStereo = (1ull << 0) | (1ull << 1);

// Parameter flags.
constexpr int32_t kCanAutomate = 1 << 0;
constexpr int32_t kIsReadOnly = 1 << 1;
constexpr int32_t kIsList = 1 << 3;
constexpr int32_t kIsProgramChange = 1 << 15;
constexpr int32_t kIsBypass = 1 << 16;

// Restart flags a controller passes to its host.
constexpr int32_t kParamValuesChanged = 1 << 2;

// Factory and class flags.
constexpr int32_t kFactoryUnicode = 1 << 4;
constexpr int32_t kManyInstances = 0x7FFFFFFF;

constexpr UnitID kRootUnitId = 0;
constexpr UnitID kNoParentUnitId = -1;
constexpr ProgramListID kNoProgramListId = -1;
constexpr uint32_t kNoTail = 0;

// Seek modes of a stream.
constexpr int32_t kSeekSet = 0;
constexpr int32_t kSeekCur = 1;
constexpr int32_t kSeekEnd = 2;

struct PFactoryInfo {
    char vendor[64];   // 0 / 0
    char url[256];     // 64 / 64
    char email[128];   // 320 / 320
    int32_t flags;     // 448 / 448
};

struct PClassInfo {
    TUID cid;              // 0 / 0
    int32_t cardinality;   // 16 / 16
    char category[32];     // 20 / 20
    char name[64];         // 52 / 52
};

struct PClassInfo2 {
    TUID cid;                 // 0 / 0
    int32_t cardinality;      // 16 / 16
    char category[32];        // 20 / 20
    char name[64];            // 52 / 52
    uint32_t classFlags;      // 116 / 116
    char subCategories[128];  // 120 / 120
    char vendor[64];          // 248 / 248
    char version[64];         // 312 / 312
    char sdkVersion[64];      // 376 / 376
};

struct PClassInfoW {
    TUID cid;                 // 0 / 0
    int32_t cardinality;      // 16 / 16
    char category[32];        // 20 / 20
    char16_t name[64];        // 52 / 52
    uint32_t classFlags;      // 180 / 180
    char subCategories[128];  // 184 / 184
    char16_t vendor[64];      // 312 / 312
    char16_t version[64];     // 440 / 440
    char16_t sdkVersion[64];  // 568 / 568
};

struct BusInfo {
    int32_t mediaType;     // 0 / 0
    int32_t direction;     // 4 / 4
    int32_t channelCount;  // 8 / 8
    String128 name;        // 12 / 12
    int32_t busType;       // 268 / 268
    uint32_t flags;        // 272 / 272
};

struct RoutingInfo {
    int32_t mediaType;  // 0
    int32_t busIndex;   // 4
    int32_t channel;    // 8
};

struct ParameterInfo {
    ParamID id;                         // 0 / 0
    String128 title;                    // 4 / 4
    String128 shortTitle;               // 260 / 260
    String128 units;                    // 516 / 516
    int32_t stepCount;                  // 772 / 772
    ParamValue defaultNormalizedValue;  // 776 / 776
    UnitID unitId;                      // 784 / 784
    int32_t flags;                      // 788 / 788
};

struct ProcessSetup {
    int32_t processMode;         // 0 / 0
    int32_t symbolicSampleSize;  // 4 / 4
    int32_t maxSamplesPerBlock;  // 8 / 8
    double sampleRate;           // 16 / 16
};

struct AudioBusBuffers {
    int32_t numChannels;     // 0 / 0
    uint64_t silenceFlags;   // 8 / 8
    union {
        float** channelBuffers32;   // 16 / 16
        double** channelBuffers64;
    };
};

struct FrameRate {
    uint32_t framesPerSecond;
    uint32_t flags;
};

struct Chord {
    uint8_t keyNote;
    uint8_t rootNote;
    int16_t chordMask;
};

struct ProcessContext {
    uint32_t state;                // 0 / 0
    double sampleRate;             // 8 / 8
    int64_t projectTimeSamples;    // 16 / 16
    int64_t systemTime;            // 24 / 24
    int64_t continousTimeSamples;  // 32 / 32
    double projectTimeMusic;       // 40 / 40
    double barPositionMusic;       // 48 / 48
    double cycleStartMusic;        // 56 / 56
    double cycleEndMusic;          // 64 / 64
    double tempo;                  // 72 / 72
    int32_t timeSigNumerator;      // 80 / 80
    int32_t timeSigDenominator;    // 84 / 84
    Chord chord;                   // 88 / 88
    int32_t smpteOffsetSubframes;  // 92 / 92
    FrameRate frameRate;           // 96 / 96
    int32_t samplesToNextClock;    // 104 / 104
};

// Process context state bits the block frame reads.
constexpr uint32_t kContextPlaying = 1u << 1;
constexpr uint32_t kContextCycleActive = 1u << 2;
constexpr uint32_t kContextRecording = 1u << 3;
constexpr uint32_t kContextProjectTimeMusicValid = 1u << 9;
constexpr uint32_t kContextTempoValid = 1u << 10;
constexpr uint32_t kContextBarPositionValid = 1u << 11;
constexpr uint32_t kContextCycleValid = 1u << 12;
constexpr uint32_t kContextTimeSigValid = 1u << 13;

struct IParameterChanges;
struct IEventList;

struct ProcessData {
    int32_t processMode;                        // 0 / 0
    int32_t symbolicSampleSize;                 // 4 / 4
    int32_t numSamples;                         // 8 / 8
    int32_t numInputs;                          // 12 / 12
    int32_t numOutputs;                         // 16 / 16
    AudioBusBuffers* inputs;                    // 24 / 20
    AudioBusBuffers* outputs;                   // 32 / 24
    IParameterChanges* inputParameterChanges;   // 40 / 28
    IParameterChanges* outputParameterChanges;  // 48 / 32
    IEventList* inputEvents;                    // 56 / 36
    IEventList* outputEvents;                   // 64 / 40
    ProcessContext* processContext;             // 72 / 44
};

struct UnitInfo {
    UnitID id;                    // 0
    UnitID parentUnitId;          // 4
    String128 name;               // 8
    ProgramListID programListId;  // 264
};

struct ProgramListInfo {
    ProgramListID id;      // 0
    String128 name;        // 4
    int32_t programCount;  // 260
};

// ---------------------------------------------------------------- interfaces
//
// Each interface record holds the pointer to its table; every table starts
// with the three calls of FUnknown.

#define VST3_UNKNOWN_CALLS                                                 \
    tresult (*queryInterface)(void* self, const TUID iid, void** obj);    \
    uint32_t (*addRef)(void* self);                                        \
    uint32_t (*release)(void* self)

struct FUnknownVtbl {
    VST3_UNKNOWN_CALLS;
};
struct FUnknown {
    const FUnknownVtbl* vtbl;
};

struct IBStreamVtbl {
    VST3_UNKNOWN_CALLS;
    tresult (*read)(void* self, void* buffer, int32_t numBytes, int32_t* numBytesRead);
    tresult (*write)(void* self, void* buffer, int32_t numBytes, int32_t* numBytesWritten);
    tresult (*seek)(void* self, int64_t pos, int32_t mode, int64_t* result);
    tresult (*tell)(void* self, int64_t* pos);
};
struct IBStream {
    const IBStreamVtbl* vtbl;
};

struct IPluginFactoryVtbl {
    VST3_UNKNOWN_CALLS;
    tresult (*getFactoryInfo)(void* self, PFactoryInfo* info);
    int32_t (*countClasses)(void* self);
    tresult (*getClassInfo)(void* self, int32_t index, PClassInfo* info);
    tresult (*createInstance)(void* self, FIDString cid, FIDString iid, void** obj);
    // IPluginFactory2
    tresult (*getClassInfo2)(void* self, int32_t index, PClassInfo2* info);
    // IPluginFactory3
    tresult (*getClassInfoUnicode)(void* self, int32_t index, PClassInfoW* info);
    tresult (*setHostContext)(void* self, FUnknown* context);
};
struct IPluginFactory {
    const IPluginFactoryVtbl* vtbl;
};

struct IComponentVtbl {
    VST3_UNKNOWN_CALLS;
    // IPluginBase
    tresult (*initialize)(void* self, FUnknown* context);
    tresult (*terminate)(void* self);
    // IComponent
    tresult (*getControllerClassId)(void* self, TUID classId);
    tresult (*setIoMode)(void* self, int32_t mode);
    int32_t (*getBusCount)(void* self, int32_t type, int32_t dir);
    tresult (*getBusInfo)(void* self, int32_t type, int32_t dir, int32_t index, BusInfo* bus);
    tresult (*getRoutingInfo)(void* self, RoutingInfo* inInfo, RoutingInfo* outInfo);
    tresult (*activateBus)(void* self, int32_t type, int32_t dir, int32_t index, TBool state);
    tresult (*setActive)(void* self, TBool state);
    tresult (*setState)(void* self, IBStream* state);
    tresult (*getState)(void* self, IBStream* state);
};
struct IComponent {
    const IComponentVtbl* vtbl;
};

struct IAudioProcessorVtbl {
    VST3_UNKNOWN_CALLS;
    tresult (*setBusArrangements)(void* self, SpeakerArrangement* inputs, int32_t numIns,
                                  SpeakerArrangement* outputs, int32_t numOuts);
    tresult (*getBusArrangement)(void* self, int32_t dir, int32_t index, SpeakerArrangement* arr);
    tresult (*canProcessSampleSize)(void* self, int32_t symbolicSampleSize);
    uint32_t (*getLatencySamples)(void* self);
    tresult (*setupProcessing)(void* self, ProcessSetup* setup);
    tresult (*setProcessing)(void* self, TBool state);
    tresult (*process)(void* self, ProcessData* data);
    uint32_t (*getTailSamples)(void* self);
};
struct IAudioProcessor {
    const IAudioProcessorVtbl* vtbl;
};

struct IComponentHandler;

struct IEditControllerVtbl {
    VST3_UNKNOWN_CALLS;
    // IPluginBase
    tresult (*initialize)(void* self, FUnknown* context);
    tresult (*terminate)(void* self);
    // IEditController
    tresult (*setComponentState)(void* self, IBStream* state);
    tresult (*setState)(void* self, IBStream* state);
    tresult (*getState)(void* self, IBStream* state);
    int32_t (*getParameterCount)(void* self);
    tresult (*getParameterInfo)(void* self, int32_t paramIndex, ParameterInfo* info);
    tresult (*getParamStringByValue)(void* self, ParamID id, ParamValue valueNormalized, String128 string);
    tresult (*getParamValueByString)(void* self, ParamID id, TChar* string, ParamValue* valueNormalized);
    ParamValue (*normalizedParamToPlain)(void* self, ParamID id, ParamValue valueNormalized);
    ParamValue (*plainParamToNormalized)(void* self, ParamID id, ParamValue plainValue);
    ParamValue (*getParamNormalized)(void* self, ParamID id);
    tresult (*setParamNormalized)(void* self, ParamID id, ParamValue value);
    tresult (*setComponentHandler)(void* self, IComponentHandler* handler);
    void* (*createView)(void* self, FIDString name);
};
struct IEditController {
    const IEditControllerVtbl* vtbl;
};

struct IComponentHandlerVtbl {
    VST3_UNKNOWN_CALLS;
    tresult (*beginEdit)(void* self, ParamID id);
    tresult (*performEdit)(void* self, ParamID id, ParamValue valueNormalized);
    tresult (*endEdit)(void* self, ParamID id);
    tresult (*restartComponent)(void* self, int32_t flags);
};
struct IComponentHandler {
    const IComponentHandlerVtbl* vtbl;
};

struct IUnitInfoVtbl {
    VST3_UNKNOWN_CALLS;
    int32_t (*getUnitCount)(void* self);
    tresult (*getUnitInfo)(void* self, int32_t unitIndex, UnitInfo* info);
    int32_t (*getProgramListCount)(void* self);
    tresult (*getProgramListInfo)(void* self, int32_t listIndex, ProgramListInfo* info);
    tresult (*getProgramName)(void* self, ProgramListID listId, int32_t programIndex, String128 name);
    tresult (*getProgramInfo)(void* self, ProgramListID listId, int32_t programIndex, const char* attributeId,
                              String128 attributeValue);
    tresult (*hasProgramPitchNames)(void* self, ProgramListID listId, int32_t programIndex);
    tresult (*getProgramPitchName)(void* self, ProgramListID listId, int32_t programIndex, int16_t midiPitch,
                                   String128 name);
    UnitID (*getSelectedUnit)(void* self);
    tresult (*selectUnit)(void* self, UnitID unitId);
    tresult (*getUnitByBus)(void* self, int32_t type, int32_t dir, int32_t busIndex, int32_t channel,
                            UnitID* unitId);
    tresult (*setUnitProgramData)(void* self, int32_t listOrUnitId, int32_t programIndex, IBStream* data);
};
struct IUnitInfo {
    const IUnitInfoVtbl* vtbl;
};

struct IParamValueQueueVtbl {
    VST3_UNKNOWN_CALLS;
    ParamID (*getParameterId)(void* self);
    int32_t (*getPointCount)(void* self);
    tresult (*getPoint)(void* self, int32_t index, int32_t* sampleOffset, ParamValue* value);
    tresult (*addPoint)(void* self, int32_t sampleOffset, ParamValue value, int32_t* index);
};
struct IParamValueQueue {
    const IParamValueQueueVtbl* vtbl;
};

struct IParameterChangesVtbl {
    VST3_UNKNOWN_CALLS;
    int32_t (*getParameterCount)(void* self);
    IParamValueQueue* (*getParameterData)(void* self, int32_t index);
    IParamValueQueue* (*addParameterData)(void* self, const ParamID* id, int32_t* index);
};
struct IParameterChanges {
    const IParameterChangesVtbl* vtbl;
};

// The event list is passed through but never read: neither effect takes
// events, so its entries are not declared.
struct IEventListVtbl {
    VST3_UNKNOWN_CALLS;
    int32_t (*getEventCount)(void* self);
    tresult (*getEvent)(void* self, int32_t index, void* event);
    tresult (*addEvent)(void* self, void* event);
};
struct IEventList {
    const IEventListVtbl* vtbl;
};

#undef VST3_UNKNOWN_CALLS

// ---------------------------------------------------------------- layout checks

constexpr bool k64 = sizeof(void*) == 8;
constexpr size_t byWidth(size_t at64, size_t at32) { return k64 ? at64 : at32; }

static_assert(sizeof(TChar) == 2, "UTF-16 strings");
static_assert(sizeof(PFactoryInfo) == 452 && offsetof(PFactoryInfo, flags) == 448, "PFactoryInfo");
static_assert(sizeof(PClassInfo) == 116 && offsetof(PClassInfo, name) == 52, "PClassInfo");
static_assert(sizeof(PClassInfo2) == 440 && offsetof(PClassInfo2, classFlags) == 116 &&
                  offsetof(PClassInfo2, subCategories) == 120 && offsetof(PClassInfo2, vendor) == 248 &&
                  offsetof(PClassInfo2, version) == 312 && offsetof(PClassInfo2, sdkVersion) == 376,
              "PClassInfo2");
static_assert(sizeof(PClassInfoW) == 696 && offsetof(PClassInfoW, classFlags) == 180 &&
                  offsetof(PClassInfoW, subCategories) == 184 && offsetof(PClassInfoW, vendor) == 312 &&
                  offsetof(PClassInfoW, version) == 440 && offsetof(PClassInfoW, sdkVersion) == 568,
              "PClassInfoW");
static_assert(sizeof(BusInfo) == 276 && offsetof(BusInfo, name) == 12 && offsetof(BusInfo, busType) == 268 &&
                  offsetof(BusInfo, flags) == 272,
              "BusInfo");
static_assert(sizeof(ParameterInfo) == 792 && offsetof(ParameterInfo, shortTitle) == 260 &&
                  offsetof(ParameterInfo, units) == 516 && offsetof(ParameterInfo, stepCount) == 772 &&
                  offsetof(ParameterInfo, defaultNormalizedValue) == 776 && offsetof(ParameterInfo, unitId) == 784 &&
                  offsetof(ParameterInfo, flags) == 788,
              "ParameterInfo");
static_assert(sizeof(ProcessSetup) == 24 && offsetof(ProcessSetup, sampleRate) == 16, "ProcessSetup");
static_assert(sizeof(AudioBusBuffers) == 24 && offsetof(AudioBusBuffers, silenceFlags) == 8 &&
                  offsetof(AudioBusBuffers, channelBuffers32) == 16,
              "AudioBusBuffers");
static_assert(sizeof(ProcessContext) == 112 && offsetof(ProcessContext, sampleRate) == 8 &&
                  offsetof(ProcessContext, tempo) == 72 && offsetof(ProcessContext, timeSigNumerator) == 80 &&
                  offsetof(ProcessContext, chord) == 88 && offsetof(ProcessContext, frameRate) == 96 &&
                  offsetof(ProcessContext, samplesToNextClock) == 104,
              "ProcessContext");
static_assert(offsetof(ProcessData, inputs) == byWidth(24, 20) && offsetof(ProcessData, outputs) == byWidth(32, 24) &&
                  offsetof(ProcessData, inputParameterChanges) == byWidth(40, 28) &&
                  offsetof(ProcessData, outputParameterChanges) == byWidth(48, 32) &&
                  offsetof(ProcessData, inputEvents) == byWidth(56, 36) &&
                  offsetof(ProcessData, outputEvents) == byWidth(64, 40) &&
                  offsetof(ProcessData, processContext) == byWidth(72, 44) &&
                  sizeof(ProcessData) == byWidth(80, 48),
              "ProcessData");
static_assert(sizeof(UnitInfo) == 268 && offsetof(UnitInfo, programListId) == 264, "UnitInfo");
static_assert(sizeof(ProgramListInfo) == 264 && offsetof(ProgramListInfo, programCount) == 260, "ProgramListInfo");
// The tables: one pointer per call, in the published order.
static_assert(sizeof(IPluginFactoryVtbl) == 10 * sizeof(void*), "IPluginFactory3 table");
static_assert(sizeof(IComponentVtbl) == 14 * sizeof(void*), "IComponent table");
static_assert(sizeof(IAudioProcessorVtbl) == 11 * sizeof(void*), "IAudioProcessor table");
static_assert(sizeof(IEditControllerVtbl) == 18 * sizeof(void*), "IEditController table");
static_assert(sizeof(IUnitInfoVtbl) == 15 * sizeof(void*), "IUnitInfo table");
static_assert(sizeof(IBStreamVtbl) == 7 * sizeof(void*), "IBStream table");
static_assert(sizeof(IParamValueQueueVtbl) == 7 * sizeof(void*), "IParamValueQueue table");
static_assert(sizeof(IParameterChangesVtbl) == 6 * sizeof(void*), "IParameterChanges table");
static_assert(offsetof(IEditControllerVtbl, setComponentHandler) == 16 * sizeof(void*), "setComponentHandler");
static_assert(offsetof(IAudioProcessorVtbl, process) == 9 * sizeof(void*), "process");

// Whether the identifier the other side passes (16 bytes) is this one.
inline bool sameUid(const char* a, const Uid& b) {
    if (a == nullptr) return false;
    for (int i = 0; i < 16; ++i)
        if (a[i] != b.bytes[i]) return false;
    return true;
}

}  // namespace vst3
