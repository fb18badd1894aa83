// The CLAP 1.x binary interface as this library speaks it: the entry record,
// the plug-in factory, the plug-in and host records, the process record with
// its buffers and events, the extensions the library offers (audio ports and
// their configurations, parameters, state, latency, tail, preset loading)
// and the preset discovery factory.
// Written from the published C layouts; each field carries its byte offset
// for the 64-bit build and, after the slash, for the 32-bit build (ARM's
// procedure call standard: 8-byte alignment of 64-bit members). Both builds
// check every offset and every record size at compile time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace clap {

// Sizes of the fixed text fields.
constexpr size_t kNameSize = 256;
constexpr size_t kPathSize = 1024;

// The version a record was written for; this library speaks 1.2.
struct Version {
    uint32_t major;     // 0
    uint32_t minor;     // 4
    uint32_t revision;  // 8
};
constexpr Version kVersion = {1, 2, 0};
// A host may load a plug-in written for any 1.x.
constexpr bool compatible(const Version& v) { return v.major >= 1; }

using Id = uint32_t;
constexpr Id kInvalidId = UINT32_MAX;

struct Host;
struct Plugin;
struct PluginDescriptor;

// The binary's one export.
struct PluginEntry {
    Version clapVersion;                                 // 0 / 0
    bool (*init)(const char* pluginPath);                // 16 / 12
    void (*deinit)();                                    // 24 / 16
    const void* (*getFactory)(const char* factoryId);    // 32 / 20
};

constexpr const char* kPluginFactoryId = "clap.plugin-factory";

struct PluginFactory {
    uint32_t (*getPluginCount)(const PluginFactory*);                                            // 0 / 0
    const PluginDescriptor* (*getPluginDescriptor)(const PluginFactory*, uint32_t index);        // 8 / 4
    const Plugin* (*createPlugin)(const PluginFactory*, const Host* host, const char* pluginId); // 16 / 8
};

struct PluginDescriptor {
    Version clapVersion;         // 0 / 0
    const char* id;              // 16 / 12
    const char* name;            // 24 / 16
    const char* vendor;          // 32 / 20
    const char* url;             // 40 / 24
    const char* manualUrl;       // 48 / 28
    const char* supportUrl;      // 56 / 32
    const char* version;         // 64 / 36
    const char* description;     // 72 / 40
    const char* const* features; // 80 / 44  (null-terminated list)
};

struct Process;

// What process answers.
using ProcessStatus = int32_t;
constexpr ProcessStatus kProcessError = 0;
constexpr ProcessStatus kProcessContinue = 1;
constexpr ProcessStatus kProcessContinueIfNotQuiet = 2;
constexpr ProcessStatus kProcessTail = 3;
constexpr ProcessStatus kProcessSleep = 4;

struct Plugin {
    const PluginDescriptor* desc;                                                                  // 0 / 0
    void* pluginData;                                                                              // 8 / 4
    bool (*init)(const Plugin*);                                                                   // 16 / 8
    void (*destroy)(const Plugin*);                                                                // 24 / 12
    bool (*activate)(const Plugin*, double sampleRate, uint32_t minFramesCount, uint32_t maxFramesCount);  // 32 / 16
    void (*deactivate)(const Plugin*);                                                             // 40 / 20
    bool (*startProcessing)(const Plugin*);                                                        // 48 / 24
    void (*stopProcessing)(const Plugin*);                                                         // 56 / 28
    void (*reset)(const Plugin*);                                                                  // 64 / 32
    ProcessStatus (*process)(const Plugin*, const Process*);                                       // 72 / 36
    const void* (*getExtension)(const Plugin*, const char* id);                                    // 80 / 40
    void (*onMainThread)(const Plugin*);                                                           // 88 / 44
};

struct Host {
    Version clapVersion;                                        // 0 / 0
    void* hostData;                                             // 16 / 12
    const char* name;                                           // 24 / 16
    const char* vendor;                                         // 32 / 20
    const char* url;                                            // 40 / 24
    const char* version;                                        // 48 / 28
    const void* (*getExtension)(const Host*, const char* id);   // 56 / 32
    void (*requestRestart)(const Host*);                        // 64 / 36
    void (*requestProcess)(const Host*);                        // 72 / 40
    void (*requestCallback)(const Host*);                       // 80 / 44
};

// ---------------------------------------------------------------- events

struct EventHeader {
    uint32_t size;     // 0  the whole event's bytes
    uint32_t time;     // 4  frames from the block's start
    uint16_t spaceId;  // 8
    uint16_t type;     // 10
    uint32_t flags;    // 12
};

constexpr uint16_t kCoreEventSpace = 0;
// Event types of the core space that this library reads or names.
constexpr uint16_t kEventParamValue = 5;
constexpr uint16_t kEventParamMod = 6;
constexpr uint16_t kEventTransport = 9;
constexpr uint16_t kEventMidi = 10;

struct EventParamValue {
    EventHeader header;  // 0 / 0
    Id paramId;          // 16 / 16
    void* cookie;        // 24 / 20
    int32_t noteId;      // 32 / 24
    int16_t portIndex;   // 36 / 28
    int16_t channel;     // 38 / 30
    int16_t key;         // 40 / 32
    double value;        // 48 / 40
};

// Fixed-point positions: beats and seconds times 2^31.
using BeatTime = int64_t;
using SecTime = int64_t;
constexpr double kBeatTimeFactor = 2147483648.0;
constexpr double kSecTimeFactor = 2147483648.0;

constexpr uint32_t kTransportHasTempo = 1u << 0;
constexpr uint32_t kTransportHasBeatsTimeline = 1u << 1;
constexpr uint32_t kTransportHasSecondsTimeline = 1u << 2;
constexpr uint32_t kTransportHasTimeSignature = 1u << 3;
constexpr uint32_t kTransportIsPlaying = 1u << 4;
constexpr uint32_t kTransportIsRecording = 1u << 5;
constexpr uint32_t kTransportIsLoopActive = 1u << 6;

struct EventTransport {
    EventHeader header;         // 0
    uint32_t flags;             // 16
    BeatTime songPosBeats;      // 24
    SecTime songPosSeconds;     // 32
    double tempo;               // 40  beats per minute
    double tempoInc;            // 48
    BeatTime loopStartBeats;    // 56
    BeatTime loopEndBeats;      // 64
    SecTime loopStartSeconds;   // 72
    SecTime loopEndSeconds;     // 80
    BeatTime barStart;          // 88
    int32_t barNumber;          // 96
    uint16_t tsigNum;           // 100
    uint16_t tsigDenom;         // 102
};

struct InputEvents {
    void* ctx;                                                         // 0 / 0
    uint32_t (*size)(const InputEvents*);                              // 8 / 4
    const EventHeader* (*get)(const InputEvents*, uint32_t index);     // 16 / 8
};

struct OutputEvents {
    void* ctx;                                                         // 0 / 0
    bool (*tryPush)(const OutputEvents*, const EventHeader* event);    // 8 / 4
};

// ---------------------------------------------------------------- process

struct AudioBuffer {
    float** data32;         // 0 / 0
    double** data64;        // 8 / 4
    uint32_t channelCount;  // 16 / 8
    uint32_t latency;       // 20 / 12
    uint64_t constantMask;  // 24 / 16
};

struct Process {
    int64_t steadyTime;                  // 0 / 0
    uint32_t framesCount;                // 8 / 8
    const EventTransport* transport;     // 16 / 12
    const AudioBuffer* audioInputs;      // 24 / 16
    AudioBuffer* audioOutputs;           // 32 / 20
    uint32_t audioInputsCount;           // 40 / 24
    uint32_t audioOutputsCount;          // 44 / 28
    const InputEvents* inEvents;         // 48 / 32
    const OutputEvents* outEvents;       // 56 / 36
};

// ---------------------------------------------------------------- streams

struct InputStream {
    void* ctx;                                                                  // 0 / 0
    // Bytes read, 0 at the end, -1 on an error.
    int64_t (*read)(const InputStream*, void* buffer, uint64_t size);           // 8 / 4
};

struct OutputStream {
    void* ctx;                                                                  // 0 / 0
    // Bytes written (possibly fewer than given), -1 on an error.
    int64_t (*write)(const OutputStream*, const void* buffer, uint64_t size);   // 8 / 4
};

// ---------------------------------------------------------------- extensions

constexpr const char* kExtAudioPorts = "clap.audio-ports";
constexpr const char* kExtAudioPortsConfig = "clap.audio-ports-config";
constexpr const char* kExtParams = "clap.params";
constexpr const char* kExtState = "clap.state";
constexpr const char* kExtLatency = "clap.latency";
constexpr const char* kExtTail = "clap.tail";

constexpr const char* kPortMono = "mono";
constexpr const char* kPortStereo = "stereo";
constexpr uint32_t kAudioPortIsMain = 1u << 0;

struct AudioPortInfo {
    Id id;                    // 0 / 0
    char name[kNameSize];     // 4 / 4
    uint32_t flags;           // 260 / 260
    uint32_t channelCount;    // 264 / 264
    const char* portType;     // 272 / 268
    Id inPlacePair;           // 280 / 272
};

struct PluginAudioPorts {
    uint32_t (*count)(const Plugin*, bool isInput);                                      // 0 / 0
    bool (*get)(const Plugin*, uint32_t index, bool isInput, AudioPortInfo* info);       // 8 / 4
};

struct AudioPortsConfig {
    Id id;                               // 0 / 0
    char name[kNameSize];                // 4 / 4
    uint32_t inputPortCount;             // 260 / 260
    uint32_t outputPortCount;            // 264 / 264
    bool hasMainInput;                   // 268 / 268
    uint32_t mainInputChannelCount;      // 272 / 272
    const char* mainInputPortType;       // 280 / 276
    bool hasMainOutput;                  // 288 / 280
    uint32_t mainOutputChannelCount;     // 292 / 284
    const char* mainOutputPortType;      // 296 / 288
};

struct PluginAudioPortsConfig {
    uint32_t (*count)(const Plugin*);                                        // 0 / 0
    bool (*get)(const Plugin*, uint32_t index, AudioPortsConfig* config);    // 8 / 4
    bool (*select)(const Plugin*, Id configId);                              // 16 / 8
};

// Parameter flags this library sets.
constexpr uint32_t kParamIsStepped = 1u << 0;
constexpr uint32_t kParamIsBypass = 1u << 4;
constexpr uint32_t kParamIsAutomatable = 1u << 5;
constexpr uint32_t kParamIsEnum = 1u << 16;

struct ParamInfo {
    Id id;                    // 0 / 0
    uint32_t flags;           // 4 / 4
    void* cookie;             // 8 / 8
    char name[kNameSize];     // 16 / 12
    char module[kPathSize];   // 272 / 268
    double minValue;          // 1296 / 1296
    double maxValue;          // 1304 / 1304
    double defaultValue;      // 1312 / 1312
};

struct PluginParams {
    uint32_t (*count)(const Plugin*);                                                                 // 0 / 0
    bool (*getInfo)(const Plugin*, uint32_t paramIndex, ParamInfo* info);                              // 8 / 4
    bool (*getValue)(const Plugin*, Id paramId, double* outValue);                                     // 16 / 8
    bool (*valueToText)(const Plugin*, Id paramId, double value, char* outBuffer, uint32_t capacity);  // 24 / 12
    bool (*textToValue)(const Plugin*, Id paramId, const char* text, double* outValue);                // 32 / 16
    void (*flush)(const Plugin*, const InputEvents* in, const OutputEvents* out);                      // 40 / 20
};

// The host's side of the parameters: what the plug-in may ask of it.
constexpr uint32_t kParamRescanValues = 1u << 0;
struct HostParams {
    void (*rescan)(const Host*, uint32_t flags);                   // 0 / 0
    void (*clear)(const Host*, Id paramId, uint32_t flags);        // 8 / 4
    void (*requestFlush)(const Host*);                             // 16 / 8
};

struct PluginState {
    bool (*save)(const Plugin*, const OutputStream* stream);   // 0 / 0
    bool (*load)(const Plugin*, const InputStream* stream);    // 8 / 4
};

struct PluginLatency {
    uint32_t (*get)(const Plugin*);   // 0
};

struct PluginTail {
    // Frames; INT32_MAX and above mean an endless tail.
    uint32_t (*get)(const Plugin*);   // 0
};

// ---------------------------------------------------------------- presets

// The discovery factory and the loading extension, by their ids and by the
// ids of their last drafts, which hosts of 1.1 ask for.
constexpr const char* kPresetDiscoveryFactoryId = "clap.preset-discovery-factory/2";
constexpr const char* kPresetDiscoveryFactoryIdCompat = "clap.preset-discovery-factory/draft-2";
constexpr const char* kExtPresetLoad = "clap.preset-load/2";
constexpr const char* kExtPresetLoadCompat = "clap.preset-load.draft/2";

// Where presets are: files, or inside the plug-in (then the location is null).
constexpr uint32_t kPresetLocationFile = 0;
constexpr uint32_t kPresetLocationPlugin = 1;
constexpr uint32_t kPresetIsFactoryContent = 1u << 0;

struct UniversalPluginId {
    const char* abi;  // 0 / 0  "clap" for a CLAP plug-in
    const char* id;   // 8 / 4
};

struct PresetMetadataReceiver {
    void* receiverData;                                                                                      // 0 / 0
    void (*onError)(const PresetMetadataReceiver*, int32_t osError, const char* message);                    // 8 / 4
    // False: the provider stops calling the receiver.
    bool (*beginPreset)(const PresetMetadataReceiver*, const char* name, const char* loadKey);               // 16 / 8
    void (*addPluginId)(const PresetMetadataReceiver*, const UniversalPluginId* pluginId);                   // 24 / 12
    void (*setSoundpackId)(const PresetMetadataReceiver*, const char* soundpackId);                          // 32 / 16
    void (*setFlags)(const PresetMetadataReceiver*, uint32_t flags);                                         // 40 / 20
    void (*addCreator)(const PresetMetadataReceiver*, const char* creator);                                  // 48 / 24
    void (*setDescription)(const PresetMetadataReceiver*, const char* description);                          // 56 / 28
    void (*setTimestamps)(const PresetMetadataReceiver*, uint64_t creation, uint64_t modification);          // 64 / 32
    void (*addFeature)(const PresetMetadataReceiver*, const char* feature);                                  // 72 / 36
    void (*addExtraInfo)(const PresetMetadataReceiver*, const char* key, const char* value);                 // 80 / 40
};

struct PresetFiletype {
    const char* name;           // 0 / 0
    const char* description;    // 8 / 4
    const char* fileExtension;  // 16 / 8
};

struct PresetLocation {
    uint32_t flags;        // 0 / 0
    const char* name;      // 8 / 4
    uint32_t kind;         // 16 / 8
    const char* location;  // 24 / 12  null for the plug-in kind
};

// Declared by the interface, never built here: this library has no sound packs.
struct PresetSoundpack;

struct PresetProviderDescriptor {
    Version clapVersion;  // 0 / 0
    const char* id;       // 16 / 12
    const char* name;     // 24 / 16
    const char* vendor;   // 32 / 20
};

struct PresetProvider {
    const PresetProviderDescriptor* desc;                                                 // 0 / 0
    void* providerData;                                                                   // 8 / 4
    bool (*init)(const PresetProvider*);                                                  // 16 / 8
    void (*destroy)(const PresetProvider*);                                               // 24 / 12
    bool (*getMetadata)(const PresetProvider*, uint32_t locationKind, const char* location,
                        const PresetMetadataReceiver* receiver);                          // 32 / 16
    const void* (*getExtension)(const PresetProvider*, const char* id);                   // 40 / 20
};

struct PresetIndexer {
    Version clapVersion;                                                           // 0 / 0
    const char* name;                                                              // 16 / 12
    const char* vendor;                                                            // 24 / 16
    const char* url;                                                               // 32 / 20
    const char* version;                                                           // 40 / 24
    void* indexerData;                                                             // 48 / 28
    bool (*declareFiletype)(const PresetIndexer*, const PresetFiletype* filetype);        // 56 / 32
    bool (*declareLocation)(const PresetIndexer*, const PresetLocation* location);        // 64 / 36
    bool (*declareSoundpack)(const PresetIndexer*, const PresetSoundpack* soundpack);     // 72 / 40
    const void* (*getExtension)(const PresetIndexer*, const char* id);                     // 80 / 44
};

struct PresetDiscoveryFactory {
    uint32_t (*count)(const PresetDiscoveryFactory*);                                                        // 0 / 0
    const PresetProviderDescriptor* (*getDescriptor)(const PresetDiscoveryFactory*, uint32_t index);          // 8 / 4
    const PresetProvider* (*create)(const PresetDiscoveryFactory*, const PresetIndexer*, const char* id);    // 16 / 8
};

struct PluginPresetLoad {
    bool (*fromLocation)(const Plugin*, uint32_t locationKind, const char* location, const char* loadKey);  // 0
};

struct HostPresetLoad {
    void (*onError)(const Host*, uint32_t locationKind, const char* location, const char* loadKey, int32_t osError,
                    const char* message);                                                              // 0 / 0
    void (*loaded)(const Host*, uint32_t locationKind, const char* location, const char* loadKey);    // 8 / 4
};

// ---------------------------------------------------------------- layout checks

constexpr bool k64 = sizeof(void*) == 8;
constexpr size_t w(size_t off64, size_t off32) { return k64 ? off64 : off32; }

static_assert(sizeof(Version) == 12);
static_assert(offsetof(PluginEntry, init) == w(16, 12));
static_assert(offsetof(PluginEntry, deinit) == w(24, 16));
static_assert(offsetof(PluginEntry, getFactory) == w(32, 20));
static_assert(sizeof(PluginEntry) == w(40, 24));

static_assert(offsetof(PluginFactory, getPluginDescriptor) == w(8, 4));
static_assert(offsetof(PluginFactory, createPlugin) == w(16, 8));
static_assert(sizeof(PluginFactory) == w(24, 12));

static_assert(offsetof(PluginDescriptor, id) == w(16, 12));
static_assert(offsetof(PluginDescriptor, name) == w(24, 16));
static_assert(offsetof(PluginDescriptor, vendor) == w(32, 20));
static_assert(offsetof(PluginDescriptor, url) == w(40, 24));
static_assert(offsetof(PluginDescriptor, manualUrl) == w(48, 28));
static_assert(offsetof(PluginDescriptor, supportUrl) == w(56, 32));
static_assert(offsetof(PluginDescriptor, version) == w(64, 36));
static_assert(offsetof(PluginDescriptor, description) == w(72, 40));
static_assert(offsetof(PluginDescriptor, features) == w(80, 44));
static_assert(sizeof(PluginDescriptor) == w(88, 48));

static_assert(offsetof(Plugin, pluginData) == w(8, 4));
static_assert(offsetof(Plugin, init) == w(16, 8));
static_assert(offsetof(Plugin, destroy) == w(24, 12));
static_assert(offsetof(Plugin, activate) == w(32, 16));
static_assert(offsetof(Plugin, deactivate) == w(40, 20));
static_assert(offsetof(Plugin, startProcessing) == w(48, 24));
static_assert(offsetof(Plugin, stopProcessing) == w(56, 28));
static_assert(offsetof(Plugin, reset) == w(64, 32));
static_assert(offsetof(Plugin, process) == w(72, 36));
static_assert(offsetof(Plugin, getExtension) == w(80, 40));
static_assert(offsetof(Plugin, onMainThread) == w(88, 44));
static_assert(sizeof(Plugin) == w(96, 48));

static_assert(offsetof(Host, hostData) == w(16, 12));
static_assert(offsetof(Host, name) == w(24, 16));
static_assert(offsetof(Host, vendor) == w(32, 20));
static_assert(offsetof(Host, url) == w(40, 24));
static_assert(offsetof(Host, version) == w(48, 28));
static_assert(offsetof(Host, getExtension) == w(56, 32));
static_assert(offsetof(Host, requestRestart) == w(64, 36));
static_assert(offsetof(Host, requestProcess) == w(72, 40));
static_assert(offsetof(Host, requestCallback) == w(80, 44));
static_assert(sizeof(Host) == w(88, 48));

static_assert(offsetof(EventHeader, time) == 4);
static_assert(offsetof(EventHeader, spaceId) == 8);
static_assert(offsetof(EventHeader, type) == 10);
static_assert(offsetof(EventHeader, flags) == 12);
static_assert(sizeof(EventHeader) == 16);

static_assert(offsetof(EventParamValue, paramId) == 16);
static_assert(offsetof(EventParamValue, cookie) == w(24, 20));
static_assert(offsetof(EventParamValue, noteId) == w(32, 24));
static_assert(offsetof(EventParamValue, portIndex) == w(36, 28));
static_assert(offsetof(EventParamValue, channel) == w(38, 30));
static_assert(offsetof(EventParamValue, key) == w(40, 32));
static_assert(offsetof(EventParamValue, value) == w(48, 40));
static_assert(sizeof(EventParamValue) == w(56, 48));

static_assert(offsetof(EventTransport, flags) == 16);
static_assert(offsetof(EventTransport, songPosBeats) == 24);
static_assert(offsetof(EventTransport, songPosSeconds) == 32);
static_assert(offsetof(EventTransport, tempo) == 40);
static_assert(offsetof(EventTransport, tempoInc) == 48);
static_assert(offsetof(EventTransport, loopStartBeats) == 56);
static_assert(offsetof(EventTransport, loopEndBeats) == 64);
static_assert(offsetof(EventTransport, loopStartSeconds) == 72);
static_assert(offsetof(EventTransport, loopEndSeconds) == 80);
static_assert(offsetof(EventTransport, barStart) == 88);
static_assert(offsetof(EventTransport, barNumber) == 96);
static_assert(offsetof(EventTransport, tsigNum) == 100);
static_assert(offsetof(EventTransport, tsigDenom) == 102);
static_assert(sizeof(EventTransport) == 104);

static_assert(offsetof(InputEvents, size) == w(8, 4));
static_assert(offsetof(InputEvents, get) == w(16, 8));
static_assert(sizeof(InputEvents) == w(24, 12));
static_assert(offsetof(OutputEvents, tryPush) == w(8, 4));
static_assert(sizeof(OutputEvents) == w(16, 8));

static_assert(offsetof(AudioBuffer, data64) == w(8, 4));
static_assert(offsetof(AudioBuffer, channelCount) == w(16, 8));
static_assert(offsetof(AudioBuffer, latency) == w(20, 12));
static_assert(offsetof(AudioBuffer, constantMask) == w(24, 16));
static_assert(sizeof(AudioBuffer) == w(32, 24));

static_assert(offsetof(Process, framesCount) == 8);
static_assert(offsetof(Process, transport) == w(16, 12));
static_assert(offsetof(Process, audioInputs) == w(24, 16));
static_assert(offsetof(Process, audioOutputs) == w(32, 20));
static_assert(offsetof(Process, audioInputsCount) == w(40, 24));
static_assert(offsetof(Process, audioOutputsCount) == w(44, 28));
static_assert(offsetof(Process, inEvents) == w(48, 32));
static_assert(offsetof(Process, outEvents) == w(56, 36));
static_assert(sizeof(Process) == w(64, 40));

static_assert(offsetof(InputStream, read) == w(8, 4));
static_assert(sizeof(InputStream) == w(16, 8));
static_assert(offsetof(OutputStream, write) == w(8, 4));
static_assert(sizeof(OutputStream) == w(16, 8));

static_assert(offsetof(AudioPortInfo, name) == 4);
static_assert(offsetof(AudioPortInfo, flags) == 260);
static_assert(offsetof(AudioPortInfo, channelCount) == 264);
static_assert(offsetof(AudioPortInfo, portType) == w(272, 268));
static_assert(offsetof(AudioPortInfo, inPlacePair) == w(280, 272));
static_assert(sizeof(AudioPortInfo) == w(288, 276));
static_assert(offsetof(PluginAudioPorts, get) == w(8, 4));

static_assert(offsetof(AudioPortsConfig, inputPortCount) == 260);
static_assert(offsetof(AudioPortsConfig, outputPortCount) == 264);
static_assert(offsetof(AudioPortsConfig, hasMainInput) == 268);
static_assert(offsetof(AudioPortsConfig, mainInputChannelCount) == 272);
static_assert(offsetof(AudioPortsConfig, mainInputPortType) == w(280, 276));
static_assert(offsetof(AudioPortsConfig, hasMainOutput) == w(288, 280));
static_assert(offsetof(AudioPortsConfig, mainOutputChannelCount) == w(292, 284));
static_assert(offsetof(AudioPortsConfig, mainOutputPortType) == w(296, 288));
static_assert(sizeof(AudioPortsConfig) == w(304, 292));
static_assert(offsetof(PluginAudioPortsConfig, get) == w(8, 4));
static_assert(offsetof(PluginAudioPortsConfig, select) == w(16, 8));

static_assert(offsetof(ParamInfo, flags) == 4);
static_assert(offsetof(ParamInfo, cookie) == 8);
static_assert(offsetof(ParamInfo, name) == w(16, 12));
static_assert(offsetof(ParamInfo, module) == w(272, 268));
static_assert(offsetof(ParamInfo, minValue) == 1296);
static_assert(offsetof(ParamInfo, maxValue) == 1304);
static_assert(offsetof(ParamInfo, defaultValue) == 1312);
static_assert(sizeof(ParamInfo) == 1320);
static_assert(offsetof(PluginParams, getInfo) == w(8, 4));
static_assert(offsetof(PluginParams, getValue) == w(16, 8));
static_assert(offsetof(PluginParams, valueToText) == w(24, 12));
static_assert(offsetof(PluginParams, textToValue) == w(32, 16));
static_assert(offsetof(PluginParams, flush) == w(40, 20));
static_assert(sizeof(PluginParams) == w(48, 24));

static_assert(offsetof(HostParams, clear) == w(8, 4));
static_assert(offsetof(HostParams, requestFlush) == w(16, 8));
static_assert(sizeof(HostParams) == w(24, 12));

static_assert(offsetof(PluginState, load) == w(8, 4));

static_assert(offsetof(UniversalPluginId, id) == w(8, 4));
static_assert(sizeof(UniversalPluginId) == w(16, 8));
static_assert(offsetof(PresetMetadataReceiver, onError) == w(8, 4));
static_assert(offsetof(PresetMetadataReceiver, beginPreset) == w(16, 8));
static_assert(offsetof(PresetMetadataReceiver, addPluginId) == w(24, 12));
static_assert(offsetof(PresetMetadataReceiver, setSoundpackId) == w(32, 16));
static_assert(offsetof(PresetMetadataReceiver, setFlags) == w(40, 20));
static_assert(offsetof(PresetMetadataReceiver, addCreator) == w(48, 24));
static_assert(offsetof(PresetMetadataReceiver, setDescription) == w(56, 28));
static_assert(offsetof(PresetMetadataReceiver, setTimestamps) == w(64, 32));
static_assert(offsetof(PresetMetadataReceiver, addFeature) == w(72, 36));
static_assert(offsetof(PresetMetadataReceiver, addExtraInfo) == w(80, 40));
static_assert(sizeof(PresetMetadataReceiver) == w(88, 44));
static_assert(sizeof(PresetFiletype) == w(24, 12));
static_assert(offsetof(PresetLocation, name) == w(8, 4));
static_assert(offsetof(PresetLocation, kind) == w(16, 8));
static_assert(offsetof(PresetLocation, location) == w(24, 12));
static_assert(sizeof(PresetLocation) == w(32, 16));
static_assert(offsetof(PresetProviderDescriptor, id) == w(16, 12));
static_assert(offsetof(PresetProviderDescriptor, name) == w(24, 16));
static_assert(offsetof(PresetProviderDescriptor, vendor) == w(32, 20));
static_assert(sizeof(PresetProviderDescriptor) == w(40, 24));
static_assert(offsetof(PresetProvider, providerData) == w(8, 4));
static_assert(offsetof(PresetProvider, init) == w(16, 8));
static_assert(offsetof(PresetProvider, destroy) == w(24, 12));
static_assert(offsetof(PresetProvider, getMetadata) == w(32, 16));
static_assert(offsetof(PresetProvider, getExtension) == w(40, 20));
static_assert(sizeof(PresetProvider) == w(48, 24));
static_assert(offsetof(PresetIndexer, name) == w(16, 12));
static_assert(offsetof(PresetIndexer, vendor) == w(24, 16));
static_assert(offsetof(PresetIndexer, url) == w(32, 20));
static_assert(offsetof(PresetIndexer, version) == w(40, 24));
static_assert(offsetof(PresetIndexer, indexerData) == w(48, 28));
static_assert(offsetof(PresetIndexer, declareFiletype) == w(56, 32));
static_assert(offsetof(PresetIndexer, declareLocation) == w(64, 36));
static_assert(offsetof(PresetIndexer, declareSoundpack) == w(72, 40));
static_assert(offsetof(PresetIndexer, getExtension) == w(80, 44));
static_assert(sizeof(PresetIndexer) == w(88, 48));
static_assert(offsetof(PresetDiscoveryFactory, getDescriptor) == w(8, 4));
static_assert(offsetof(PresetDiscoveryFactory, create) == w(16, 8));
static_assert(sizeof(PluginPresetLoad) == sizeof(void*));
static_assert(offsetof(HostPresetLoad, loaded) == w(8, 4));
static_assert(sizeof(HostPresetLoad) == w(16, 8));
static_assert(sizeof(PluginLatency) == sizeof(void*));
static_assert(sizeof(PluginTail) == sizeof(void*));

}  // namespace clap
