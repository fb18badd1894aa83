// Planning a command: the options as given, the plug-in found, the settings
// worked out on a probe instance, and every output named and checked before
// anything is written.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tools/host/vst2_host.h"
#include "tools/render/effect.h"

namespace render {

inline constexpr const char* kTool = "gravemaw-render";

struct Options {
    std::vector<std::string> inputs;
    std::string output, outDir, allVoicesDir, plugin, voice, preset, state, saveState, format;
    std::vector<std::string> sets;
    int block = 512;
    int bitrate = 0;     // kbps; 0: the container's default
    double tail = -1.0;  // seconds; negative: until the output is quiet
    int jobs = 1;
    bool list = false, quiet = false, json = false;
    double loudness = NAN;  // LUFS to normalise each output to; NaN: as rendered
    double truePeak = -1.0; // dBTP the normalising gain keeps under
    bool matchVoices = false;
    bool recursive = false, skipExisting = false, dryRun = false;
    bool normalise() const { return !std::isnan(loudness); }
};

struct Plan {
    std::string pluginPath;
    std::vector<ParamDesc> params;
    std::vector<uint8_t> chunk;     // --state, loaded first
    std::vector<Setting> settings;  // then --set in order, then --voice
};

// A file the command writes, and what messages call it.
struct Written {
    std::string path, what;
    bool inOutputFolder = false;  // in --out-dir or --all-voices, which may be made yet
};

struct Job;

// The library built for this machine: an explicit choice first, then next
// to this program, then the folders hosts scan.
std::string findPlugin(const std::string& given);
// The chosen settings belong to Gravemaw; another effect has none.
bool isGravemaw(const Identity& id);
const ParamDesc* voiceParam(const std::vector<ParamDesc>& params);

// --state, --preset, every --set and --voice worked out on `probe`, in the
// one order they apply; returns the bytes of --save-state (empty without it).
std::vector<uint8_t> planSettings(const Options& opt, const Identity& id, Effect& probe, Plan& plan);
// One job per input (per voice with --all-voices), every input opened and
// checked; `dir` gets the folder of the outputs, if any.
void planOutputs(const Options& opt, const Plan& plan, const Identity& id, Effect& probe,
                 std::vector<std::unique_ptr<Job>>& jobs, std::string& dir);
// Every check of the written paths against what is read and each other.
void checkWritten(const std::vector<Written>& written, const std::vector<std::pair<std::string, std::string>>& read);

}  // namespace render
