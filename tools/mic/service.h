// The page's user service: a systemd user unit, written by install, that runs
// `gravemaw-mic control` for an installed microphone after PipeWire, so a
// board without a screen comes up with its page after power-on.
//
//   $XDG_CONFIG_HOME/systemd/user/gravemaw-mic-control-<node>.service
//   $XDG_CONFIG_HOME/systemd/user/default.target.wants/<the same>  its link
//
// The unit is written beside its name and renamed. Every value in it is
// escaped for the unit syntax: the command's words double-quoted with C
// escapes, `$` doubled there (the manager expands variables in command
// lines), `%` doubled everywhere (its specifiers). The page's secret never
// appears in it: `control` reads the kept secret file itself.
#pragma once

#include <string>
#include <vector>

namespace mic {

// What the page's service serves, as install records it.
struct ServiceSettings {
    std::string web, osc;               // "[ADDR:]PORT", each may be empty
    std::vector<std::string> oscAllow;  // senders --osc-allow lets in
    bool monitor = false;               // the monitor is kept on: the service turns it on at its start
    bool midi = false;                  // --midi: the service takes MIDI too
    std::string midiSource = "", midiChannel = "omni", midiMap = "";  // its NAME, --midi-channel, --midi-map (absolute)
};

std::string unitFolder();  // $XDG_CONFIG_HOME/systemd/user
std::string unitName(const std::string& node);
std::string unitPath(const std::string& node);
std::string wantsLinkPath(const std::string& node);

// One word of a command line (ExecStart=), quoted for the unit syntax.
std::string unitCommandWord(const std::string& word);
// A value where the manager resolves specifiers only (Description=).
std::string unitPlainValue(const std::string& value);

// The unit's text. `exe` this program; `configHome` and `stateHome` the XDG
// folders install used, given to the service so that it keeps its changes
// where `set` and `status` look.
std::string unitText(const std::string& exe, const std::string& node, const std::string& description,
                     const ServiceSettings& s, const std::string& configHome, const std::string& stateHome);

// Writes the unit and its link in default.target.wants (replacing whatever
// is there), (re)starts it with `systemctl --user` when a user manager runs;
// asks for lingering. The folders it makes are added to `created`; `said`
// gets what to tell. False (said in one line) when the manager did not
// answer within a few seconds: written and enabled, not started.
bool installService(const std::string& exe, const std::string& node, const std::string& description,
                    const ServiceSettings& s, std::vector<std::string>& created, std::vector<std::string>& said);
// Stops and disables it, removes the unit and its link (nothing else).
void removeService(const std::string& node, std::vector<std::string>& said);
// A line for status: installed, enabled, running.
std::string serviceState(const std::string& node);

}  // namespace mic
