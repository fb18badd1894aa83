#include "tools/settings/voice_descriptions.h"

namespace settings {

namespace {
const char* const kLines[kVoiceDescriptionCount] = {
    "Deep and hollow, with a crackling rasp",
    "Hard, metallic command voice",
    "Slow and low, a ghostly waver",
    "Many throats at once, some above the voice",
    "Preaching voice with a long cold echo",
    "The lowest of all, vast and rumbling",
    "Sick and bending, the pitch drifts",
    "Far away and dark, a long empty comb",
    "Close to the speaker's own voice, lightly darkened",
    "Royal and low, with a slow sweep",
    "Hissing and bright, above the voice",
    "Icy and thin, a sweeping far tap",
};
}  // namespace

const char* voiceDescription(size_t index) { return index < kVoiceDescriptionCount ? kLines[index] : ""; }

}  // namespace settings
