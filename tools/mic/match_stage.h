// Level-matched voices in the microphone (--match-voices, `set match=...`,
// the key v): a gain stage after Gravemaw in the same filter graph, one
// builtin mixer per channel that gives the voice's match gain, so
// that a voice and its gain go out in one Props update and land in the same
// cycle. Off, the gain is exactly 1 and the mixer hands the samples on bit
// for bit. Whether matching is on is kept in the graph too (the first gain
// of an unlinked mixer, 1 on, 0 off): the voice table has voices whose gain
// is 1, so the gains alone cannot tell, and every process that changes the
// microphone reads its state from the same place.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tools/settings/settings.h"

namespace mic {

// The graph's names: the switch and the two channels' gain stages.
constexpr const char* kMatchNode = "match";
constexpr const char* kMatchLeftNode = "match_l";
constexpr const char* kMatchRightNode = "match_r";
// The builtin's label and the gains of its first two inputs. Both inputs
// take the same samples, each at half the gain: the mixer of the PipeWire
// this runs on copies a lone input as it is, whatever its gain.
constexpr const char* kMixerLabel = "mixer";
constexpr const char* kMixerGain = "Gain 1";
constexpr const char* kMixerSecondGain = "Gain 2";

// The voice's index in the Voice list from the parameters' plain values; -1
// when the catalogue has no voice.
int voiceIndexOf(const settings::Catalogue& cat, const std::vector<float>& plain);
// The gain both channels get: the voice's match gain when on, else exactly 1.
float matchGainFor(bool on, int voice);
// The stage's controls as (Props name, value): the switch and both gains.
std::vector<std::pair<std::string, float>> matchControls(bool on, int voice);
// Only the gains (half the voice's on each of a channel's two inputs): what
// goes out with every voice change while on.
std::vector<std::pair<std::string, float>> matchGains(bool on, int voice);
// Takes what a report says of the switch; true when it changed `on`.
bool takeMatchControls(const std::vector<std::pair<std::string, float>>& reported, bool& on);
// Whether a report shows every gain at what `on` and `voice` ask for (a
// report without them counts as not).
bool matchGainsHold(const std::vector<std::pair<std::string, float>>& reported, bool on, int voice);
// "Match on" when on; empty when off, so that lines without the option stay as they were.
std::string matchStatus(bool on);

}  // namespace mic
