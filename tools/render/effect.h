// One plug-in instance as the renderer drives it, on the project's host (tools/host/):
// identity, the parameter catalogue read through names, units and display
// texts, settings made through the plug-in's own text entry, state chunks
// and block processing with a running transport.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/host/vst2_host.h"
#include "tools/settings/settings.h"

namespace render {

struct Identity {
    std::string name, vendor;
    int32_t uniqueId = 0, version = 0;
    int32_t numParams = 0, numPrograms = 0, numInputs = 0, numOutputs = 0, initialDelay = 0;
    bool chunks = false;
};

// Parameters as users name them, the same for every command of the project.
using settings::ParamDesc;
using settings::findParam;
using settings::iequals;
using settings::paramNames;
using settings::trim;

// How a setting reaches the plug-in. Worked out once on a probe instance,
// then replayed on every rendering instance, which checks the same display.
struct Setting {
    int32_t index = 0;
    bool byText = true;  // text entry; else a normalized value (a stepped parameter the entry refused)
    std::string text;
    float normalized = 0.0f;
    std::string display;  // what the plug-in shows afterwards
};

class Effect {
public:
    // Throws Error when the library gives no usable effect.
    Effect(const host::Library& lib, const std::string& path);
    Effect(const Effect&) = delete;
    Effect& operator=(const Effect&) = delete;

    const Identity& identity() const { return id_; }
    // Reads every parameter's texts; probes stepped ones and restores them.
    std::vector<ParamDesc> describe();
    std::string display(int32_t index);

    // Sets `value` (plain units as shown, a step's text in any case, or a
    // step's index) on this instance and returns how; throws Error naming
    // the valid values when the plug-in refuses. `warning` gets a note when
    // the plug-in limited the value.
    Setting resolve(const ParamDesc& p, const std::string& value, std::string* warning);
    // Sets step `step` of a stepped parameter.
    Setting resolveStep(const ParamDesc& p, size_t step);
    void apply(const Setting& s);  // throws Error when the display differs

    std::vector<uint8_t> chunk();
    void loadChunk(const std::vector<uint8_t>& chunk);  // throws Error when refused

    void start(double sampleRate, int32_t maxBlock);
    void process(float** inputs, float** outputs, int32_t frames);

private:
    host::Callbacks callbacks_;
    host::Instance inst_;
    vst::VstTimeInfo time_{};
    Identity id_;
    // Per parameter, the number the plug-in's text entry takes for step 0,
    // where it announces an integer range (0 elsewhere).
    std::vector<int32_t> firstStepNumber_;
    bool tryText(int32_t index, const std::string& text, const std::string& expect);
};

}  // namespace render
