// The project's own VST3 host, for the tests on every target (cross-built,
// it runs under qemu against the ARM bundles): loads a bundle's binary for
// this processor with dlopen, takes the factory from it and drives an
// instance as a VST3 host does, with the host's side of the interfaces (a
// memory stream, the parameter change queues, an empty event list) written
// from the same declarations. Nothing here allocates while a block runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vst3/vst3_abi.h"

namespace testhost {

class Vst3Library {
public:
    // `bundle` is the gravemaw.vst3 folder; the binary is the one in its
    // folder for this processor.
    explicit Vst3Library(const std::string& bundle);
    ~Vst3Library();
    Vst3Library(const Vst3Library&) = delete;
    Vst3Library& operator=(const Vst3Library&) = delete;
    bool ok() const { return factory_ != nullptr; }
    const std::string& error() const { return error_; }
    const std::string& binary() const { return binary_; }
    vst3::IPluginFactory* factory() const { return factory_; }
    // The binary's exported symbol, or null.
    void* symbol(const char* name) const;
    // The factory's class of that name, or -1.
    int32_t classIndex(const char* name) const;

private:
    void* handle_ = nullptr;
    vst3::IPluginFactory* factory_ = nullptr;
    std::string binary_;
    std::string error_;
};

// The factory's class of that name, or -1.
int32_t classIndexOf(vst3::IPluginFactory* factory, const char* name);

// The folder name of this processor's binary in a bundle.
const char* vst3ArchFolder();
// The bundle built for this target (GRAVEMAW_VST3_BUNDLE env var first, then
// the path compiled in), loaded once for the whole process.
std::string defaultVst3BundlePath();
const Vst3Library& vst3UnderTest();

// A host's stream over bytes in memory. Reads hand out at most `readPiece`
// bytes a call (0: all that is asked), as some hosts' streams do.
struct MemoryStream {
    const vst3::IBStreamVtbl* vtbl;
    std::vector<uint8_t> bytes;
    size_t pos = 0;
    size_t readPiece = 0;
    MemoryStream();
    explicit MemoryStream(std::vector<uint8_t> data);
    vst3::IBStream* stream() { return reinterpret_cast<vst3::IBStream*>(this); }
};

// The parameter changes of one block: up to kQueues parameters with up to
// kPoints points each, in fixed storage.
struct ParamChanges {
    static constexpr int32_t kQueues = 32;
    static constexpr int32_t kPoints = 16;
    struct Queue {
        const vst3::IParamValueQueueVtbl* vtbl;
        vst3::ParamID id;
        int32_t count;
        int32_t offsets[kPoints];
        double values[kPoints];
    };
    const vst3::IParameterChangesVtbl* vtbl;
    int32_t count = 0;
    Queue queues[kQueues];
    ParamChanges();
    // False when the storage is full.
    bool add(vst3::ParamID id, int32_t offset, double value);
    void clear() { count = 0; }
    vst3::IParameterChanges* changes() { return reinterpret_cast<vst3::IParameterChanges*>(this); }
};

struct EmptyEvents {
    const vst3::IEventListVtbl* vtbl;
    EmptyEvents();
    vst3::IEventList* list() { return reinterpret_cast<vst3::IEventList*>(this); }
};

// One instance of a class, with every interface it hands out; the
// destructor switches it off, terminates and releases it.
class Vst3Instance {
public:
    Vst3Instance(const Vst3Library& lib, const char* className) : Vst3Instance(lib.factory(), className) {}
    // From a factory in this process (the fuzz harness links the plug-in).
    Vst3Instance(vst3::IPluginFactory* factory, const char* className);
    ~Vst3Instance();
    Vst3Instance(const Vst3Instance&) = delete;
    Vst3Instance& operator=(const Vst3Instance&) = delete;
    bool ok() const { return component != nullptr && processor != nullptr && controller != nullptr; }

    // setupProcessing for 32-bit samples.
    vst3::tresult setup(double rate, int32_t maxBlock);
    // setActive, then setProcessing (or the reverse order to switch off).
    vst3::tresult activate(bool on);
    // One block: stereo (or mono: `inR` null and a mono arrangement set) in,
    // stereo out, with the block's parameter changes (may be null).
    vst3::tresult process(float* inL, float* inR, float* outL, float* outR, int32_t frames,
                          ParamChanges* changes = nullptr);
    vst3::tresult processData(vst3::ProcessData& data);

    std::vector<uint8_t> state();
    vst3::tresult setState(const std::vector<uint8_t>& bytes, size_t readPiece = 0);

    int32_t numParams();
    vst3::ParameterInfo paramInfo(int32_t index);
    std::string text(vst3::ParamID id, double normalized);
    // False when the plug-in refuses the text.
    bool valueOf(vst3::ParamID id, const char* text, double& normalized);
    double normalized(vst3::ParamID id) { return controller->vtbl->getParamNormalized(controller, id); }
    // The last block's output parameter changes.
    const ParamChanges& outputChanges() const { return output_; }

    vst3::IComponent* component = nullptr;
    vst3::IAudioProcessor* processor = nullptr;
    vst3::IEditController* controller = nullptr;
    vst3::IUnitInfo* units = nullptr;

private:
    bool active_ = false;
    EmptyEvents events_;
    ParamChanges output_;
};

// A host's UTF-16 string as UTF-8 (ASCII is all the plug-in writes).
std::string fromUtf16(const char16_t* s, size_t cap = 128);
void toUtf16(const char* s, char16_t* out, size_t cap = 128);

}  // namespace testhost
