// What `gravemaw-mic set` asks of a running microphone, as changes to apply
// to the values it reports: a value as --set takes it, or a step from the
// current one, so that one desktop shortcut does one thing:
//   voice=next, voice=prev    the next or previous step of a list, wrapping
//                             (the last voice is followed by the first)
//   rasp=toggle               a switch (any parameter of two steps) flipped
//   possession=+5, crypt=-10  a signed number: that much up or down from the
//                             current value, held inside the range
//   monitor=on|off|toggle     the monitor (hearing oneself), not a parameter
//   match=on|off|toggle       level-matched voices (the gain after the effect)
// Everything is checked before PipeWire is asked anything.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/settings/settings.h"

namespace mic {

struct Change {
    enum class Kind { Value, Next, Previous, Toggle, Step };
    int32_t index = 0;
    Kind kind = Kind::Value;
    float amount = 0.0f;  // Value: the plain value; Step: the signed step
};

enum class MonitorChange { None, On, Off, Toggle };

struct SetRequest {
    std::vector<Change> changes;  // in the order given: a later one for a parameter wins
    MonitorChange monitor = MonitorChange::None;
    MonitorChange match = MonitorChange::None;  // level-matched voices, in the same three words
    std::vector<std::string> warnings;
    bool relative() const;        // needs the current values
};

// The preset first (every parameter), then `sets` in order, then `voice`.
// A given but empty --preset or --voice is refused (exit 2).
SetRequest parseSetRequest(const settings::Catalogue& cat, const std::string* preset,
                           const std::vector<std::string>& sets, const std::string* voice);

// The values after the changes, from the current ones.
std::vector<float> applyChanges(const settings::Catalogue& cat, const SetRequest& r, std::vector<float> current);
// Which parameters the request names.
std::vector<bool> namedParams(const settings::Catalogue& cat, const SetRequest& r);
// The monitor's state after the request, from `on`.
bool applyMonitor(MonitorChange m, bool on);

// A request that cannot be met: the message and the exit status.
struct RequestError {
    std::string message;
    int code = 1;
};

}  // namespace mic
