#include "tools/render/effect.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "framework/state_records.h"
#include "tools/render/error.h"

namespace render {
namespace {

constexpr size_t kMaxSteps = 1024;  // more steps than this are treated as continuous

bool parseNumber(const std::string& s, double* out) {
    const char* begin = s.c_str();
    char* end = nullptr;
    *out = std::strtod(begin, &end);
    return end != begin;
}

// "12 dB" style: the number and the unit the plug-in shows beside it.
std::string withUnit(const std::string& v, const std::string& unit) { return unit.empty() ? v : v + " " + unit; }

// Identifiers from the framework's state chunk, read by the framework's own
// reader; empty when the chunk is another plug-in's format or does not hold
// one record per parameter.
std::vector<std::string> chunkIdentifiers(const std::vector<uint8_t>& c, int32_t numParams) {
    const long count = ovra::readStateRecords(c.data(), c.size(), nullptr, 0);
    if (count != static_cast<long>(numParams) || count <= 0) return {};
    std::vector<ovra::StateRecord> records(static_cast<size_t>(count));
    ovra::readStateRecords(c.data(), c.size(), records.data(), records.size());
    std::vector<std::string> ids;
    for (const ovra::StateRecord& r : records) ids.emplace_back(reinterpret_cast<const char*>(r.id), r.idSize);
    return ids;
}

// An identifier made from a name when the plug-in has none to give: lower
// case, runs of other characters as one '_'.
std::string slugId(const std::string& name) {
    std::string s;
    for (char ch : name) {
        const unsigned char u = static_cast<unsigned char>(ch);
        if (std::isalnum(u)) {
            s += static_cast<char>(std::tolower(u));
        } else if (!s.empty() && s.back() != '_') {
            s += '_';
        }
    }
    while (!s.empty() && s.back() == '_') s.pop_back();
    return s;
}

}  // namespace

Effect::Effect(const host::Library& lib, const std::string& path) : inst_(lib, &callbacks_) {
    if (!lib.ok()) throw Error(lib.error());
    if (!inst_.ok()) throw Error(settings::quoted(path) + " refused to start an effect (its check of the host may have failed)");
    vst::AEffect* e = inst_.effect();
    if (e->magic != vst::kEffectMagic) throw Error(settings::quoted(path) + " did not return a VST 2.x effect record");
    if ((e->flags & vst::kFlagCanReplacing) == 0 || e->processReplacing == nullptr)
        throw Error(settings::quoted(path) + " offers no 32-bit replacing process call");
    if (e->numInputs < 1 || e->numOutputs < 1)
        throw Error(settings::quoted(path) + " has " + std::to_string(e->numInputs) + " inputs and " + std::to_string(e->numOutputs) +
                    " outputs; an audio effect needs at least one of each");
    id_.uniqueId = e->uniqueID;
    id_.version = e->version;
    id_.numParams = e->numParams;
    id_.numPrograms = e->numPrograms;
    id_.numInputs = e->numInputs;
    id_.numOutputs = e->numOutputs;
    id_.initialDelay = e->initialDelay > 0 ? e->initialDelay : 0;
    id_.chunks = (e->flags & vst::kFlagProgramChunks) != 0;
    id_.name = inst_.text(vst::op::GetEffectName, 0);
    if (id_.name.empty()) id_.name = inst_.text(vst::op::GetProductString, 0);
    id_.vendor = inst_.text(vst::op::GetVendorString, 0);
    inst_.dispatch(vst::op::Open);
}

std::string Effect::display(int32_t index) { return inst_.text(vst::op::GetParamDisplay, index); }

std::vector<ParamDesc> Effect::describe() {
    const std::vector<std::string> ids = id_.chunks ? chunkIdentifiers(chunk(), id_.numParams) : std::vector<std::string>{};
    std::vector<ParamDesc> out;
    firstStepNumber_.assign(static_cast<size_t>(id_.numParams > 0 ? id_.numParams : 0), 0);
    for (int32_t i = 0; i < id_.numParams; ++i) {
        ParamDesc p;
        p.index = i;
        p.name = inst_.text(vst::op::GetParamName, i);
        p.unit = inst_.text(vst::op::GetParamLabel, i);
        p.id = i < static_cast<int32_t>(ids.size()) ? ids[i] : slugId(p.name);
        if (p.id.empty()) p.id = "p" + std::to_string(i);

        vst::VstParameterProperties props{};
        size_t steps = 0;
        if (inst_.dispatch(vst::op::GetParameterProperties, i, 0, &props) == 1) {
            if (props.flags & vst::kParamIsSwitch) {
                steps = 2;
            } else if ((props.flags & vst::kParamUsesIntegerMinMax) && props.maxInteger > props.minInteger &&
                       static_cast<size_t>(props.maxInteger - props.minInteger) < kMaxSteps) {
                steps = static_cast<size_t>(props.maxInteger - props.minInteger) + 1;
                firstStepNumber_[static_cast<size_t>(i)] = props.minInteger;
            } else if ((props.flags & vst::kParamUsesFloatStep) && props.stepFloat > 0.0f &&
                       props.stepFloat <= 0.5f) {
                // Steps on the normalized scale: a whole number of them spans it.
                const float count = 1.0f / props.stepFloat;
                const float whole = std::round(count);
                if (std::fabs(count - whole) < 1e-3f && whole < static_cast<float>(kMaxSteps))
                    steps = static_cast<size_t>(whole) + 1;
            }
        }
        const float saved = inst_.getParameter(i);
        for (size_t k = 0; k < steps; ++k) {
            inst_.setParameter(i, static_cast<float>(k) / static_cast<float>(steps - 1));
            p.steps.push_back(display(i));
        }
        inst_.setParameter(i, 0.0f);
        p.low = display(i);
        inst_.setParameter(i, 1.0f);
        p.high = display(i);
        inst_.setParameter(i, saved);
        out.push_back(std::move(p));
    }
    return out;
}

bool Effect::tryText(int32_t index, const std::string& text, const std::string& expect) {
    return inst_.setText(index, text.c_str()) && display(index) == expect;
}

Setting Effect::resolveStep(const ParamDesc& p, size_t k) {
    Setting s;
    s.index = p.index;
    s.display = p.steps[k];
    // The step's own text first, then its plain number: what a host would type.
    for (const std::string& text : {p.steps[k], std::to_string(firstStepNumber_[static_cast<size_t>(p.index)] + static_cast<int32_t>(k))}) {
        if (tryText(p.index, text, s.display)) {
            s.text = text;
            return s;
        }
    }
    // The text entry refused both: set the step as a host's control would.
    s.byText = false;
    s.normalized = p.steps.size() > 1 ? static_cast<float>(k) / static_cast<float>(p.steps.size() - 1) : 0.0f;
    inst_.setParameter(p.index, s.normalized);
    if (display(p.index) != s.display)
        throw Error(p.name + " did not take " + settings::quoted(s.display) + " (it shows " + settings::quoted(display(p.index)) + ")");
    return s;
}

Setting Effect::resolve(const ParamDesc& p, const std::string& raw, std::string* warning) {
    if (p.stepped()) {
        settings::Value step;
        std::string error;
        if (!settings::parseValue(p, raw, step, error)) throw Error(error);
        return resolveStep(p, step.step);
    }
    const std::string value = trim(raw);
    double number;
    if (value.empty() || (parseNumber(value, &number) && !std::isfinite(number)) || !inst_.setText(p.index, value.c_str()))
        throw Error(p.name + " refuses " + settings::quoted(value) + "; give " + p.validValues());
    Setting s;
    s.index = p.index;
    s.text = value;
    s.display = display(p.index);
    double v, lo, hi;
    if (warning != nullptr && parseNumber(value, &v) && parseNumber(p.low, &lo) && parseNumber(p.high, &hi) &&
        (v < std::fmin(lo, hi) || v > std::fmax(lo, hi)))
        *warning = p.name + " " + settings::quoted(value) + " is outside " + p.low + " to " + withUnit(p.high, p.unit) +
                   "; the plug-in set " + withUnit(s.display, p.unit);
    return s;
}

void Effect::apply(const Setting& s) {
    if (s.byText) {
        inst_.setText(s.index, s.text.c_str());
    } else {
        inst_.setParameter(s.index, s.normalized);
    }
    const std::string now = display(s.index);
    if (now != s.display)
        throw Error("parameter " + std::to_string(s.index) + " shows " + settings::quoted(now) + " where " + settings::quoted(s.display) + " was set");
}

std::vector<uint8_t> Effect::chunk() {
    void* data = nullptr;
    const intptr_t n = inst_.dispatch(vst::op::GetChunk, 1, 0, &data);  // index 1: one program's state
    if (n <= 0 || data == nullptr) return {};
    const auto* b = static_cast<const uint8_t*>(data);
    return std::vector<uint8_t>(b, b + n);
}

void Effect::loadChunk(const std::vector<uint8_t>& c) {
    if (!id_.chunks) throw Error(id_.name + " keeps no state chunk");
    if (inst_.dispatch(vst::op::SetChunk, 1, static_cast<intptr_t>(c.size()), const_cast<uint8_t*>(c.data())) != 1)
        throw Error(id_.name + " refused the preset's state");
}

void Effect::start(double sampleRate, int32_t maxBlock) {
    time_ = vst::VstTimeInfo{};
    time_.sampleRate = sampleRate;
    time_.tempo = 120.0;
    time_.timeSigNumerator = 4;
    time_.timeSigDenominator = 4;
    time_.flags = vst::kTimePlaying | vst::kTimePpqValid | vst::kTimeTempoValid | vst::kTimeBarsValid | vst::kTimeSigValid;
    callbacks_.timeInfo = &time_;
    inst_.setSampleRate(static_cast<float>(sampleRate));
    inst_.setBlockSize(maxBlock);
    inst_.dispatch(vst::op::SetProcessPrecision, 0, 0);
    inst_.switchOn();
}

void Effect::process(float** inputs, float** outputs, int32_t frames) {
    inst_.processReplacing(inputs, outputs, frames);
    // The transport moves on for the next block.
    time_.samplePos += frames;
    time_.nanoSeconds = time_.samplePos / time_.sampleRate * 1e9;
    time_.ppqPos = time_.samplePos / time_.sampleRate * (time_.tempo / 60.0);
    time_.barStartPos = std::floor(time_.ppqPos / 4.0) * 4.0;
}

}  // namespace render
