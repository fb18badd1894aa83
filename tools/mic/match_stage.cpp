#include "tools/mic/match_stage.h"

#include <cmath>

#include "tools/settings/voice_match.h"

namespace mic {
namespace {

std::string prop(const char* node) { return std::string(node) + ":" + kMixerGain; }
std::string secondProp(const char* node) { return std::string(node) + ":" + kMixerSecondGain; }

}  // namespace

int voiceIndexOf(const settings::Catalogue& cat, const std::vector<float>& plain) {
    const settings::ParamDesc* vp = cat.voice();
    if (vp == nullptr || static_cast<size_t>(vp->index) >= plain.size()) return -1;
    // The step nearest the value, as a voice list takes it.
    const float v = plain[static_cast<size_t>(vp->index)];
    size_t at = 0;
    for (size_t k = 0; k < vp->steps.size(); ++k)
        if (std::fabs(cat.step(vp->index, k).plain - v) < std::fabs(cat.step(vp->index, at).plain - v)) at = k;
    return static_cast<int>(at);
}

float matchGainFor(bool on, int voice) { return on ? settings::voiceMatchGain(voice) : 1.0f; }

std::vector<std::pair<std::string, float>> matchGains(bool on, int voice) {
    // On, half the gain on each of the two inputs that carry the same
    // samples: the sum of the two exact halves is the sample times the gain,
    // rounded once. Off, the first input alone at 1: the mixer copies it.
    const float first = on ? matchGainFor(on, voice) * 0.5f : 1.0f, second = on ? first : 0.0f;
    return {{prop(kMatchLeftNode), first},
            {secondProp(kMatchLeftNode), second},
            {prop(kMatchRightNode), first},
            {secondProp(kMatchRightNode), second}};
}

std::vector<std::pair<std::string, float>> matchControls(bool on, int voice) {
    std::vector<std::pair<std::string, float>> c = {{prop(kMatchNode), on ? 1.0f : 0.0f}};
    for (const auto& g : matchGains(on, voice)) c.push_back(g);
    return c;
}

bool takeMatchControls(const std::vector<std::pair<std::string, float>>& reported, bool& on) {
    const bool before = on;
    for (const auto& [key, value] : reported)
        if (key == prop(kMatchNode)) on = value >= 0.5f;
    return on != before;
}

bool matchGainsHold(const std::vector<std::pair<std::string, float>>& reported, bool on, int voice) {
    size_t seen = 0;
    for (const auto& [key, value] : reported)
        for (const auto& [name, want] : matchGains(on, voice))
            if (key == name) {
                if (value != want) return false;
                ++seen;
            }
    return seen == 4;
}

std::string matchStatus(bool on) { return on ? "Match on" : ""; }

}  // namespace mic
