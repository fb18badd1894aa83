// Installed microphones: PipeWire creates them itself at every start, from a
// drop-in of ours in its configuration folder, and we keep a record of each
// beside them in the state folder.
//
//   $XDG_CONFIG_HOME/pipewire/pipewire.conf.d/<node>.conf  what PipeWire loads:
//       the file --print-config prints for the same settings
//   $XDG_STATE_HOME/gravemaw-mic/<node>.state  the record: the settings,
//       whether it is the default input and what was before, and what
//       install made (folders, the bundle's copy), so that uninstall removes
//       exactly that
//   $XDG_CONFIG_HOME/systemd/user/  the page's user service, when install
//       was given --web or --osc (tools/mic/service.h)
//
// Both are rewritten whole, beside their name and renamed, by install and by
// every `set` on an installed microphone. Only this program reads the record:
// a damaged one costs its details, never the microphone, whose drop-in stays.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/mic/filter_config.h"
#include "tools/mic/instances.h"
#include "tools/mic/pipewire_client.h"
#include "tools/mic/service.h"
#include "tools/settings/settings.h"

namespace mic {

// A property of the client of a gravemaw-mic that install started in the
// background to bring an installed microphone up at once: its node.name.
constexpr const char* kInstalledHostKey = "gravemaw.mic.installed";

struct Record {
    std::string description, source;
    bool makeDefault = false;
    std::string previousDefault;       // the configured default source before; empty: none
    bool bundleCopied = false;         // install copied gravemaw.lv2 into ~/.lv2
    std::vector<std::string> created;  // folders install made, outermost first
    std::vector<std::pair<std::string, float>> controls;  // by port symbol
    GateChoice gate;  // a record without gate lines (older ones) has it off
    bool match = false;  // level-matched voices; a record without a match line has it off
    Latency latency;  // the quantum asked for; a record without a latency line (older ones) asks for none
    ServiceSettings page;  // the page and OSC its user service serves; none: no service
    bool secretMade = false;  // install made the page's kept secret
    // The user service: the page, OSC, MIDI or the monitor kept on at every start.
    bool hasService() const { return !page.web.empty() || !page.osc.empty() || page.midi || page.monitor; }
};

std::string configHome();  // $XDG_CONFIG_HOME, or ~/.config
std::string stateHome();   // $XDG_STATE_HOME, or ~/.local/state
std::string dropInFolder();
std::string recordFolder();
std::string dropInPath(const std::string& node);
std::string recordPath(const std::string& node);

std::string recordText(const Record& r);
bool parseRecord(const std::string& text, Record& r, std::string& error);
enum class RecordState { missing, ok, damaged };
// A damaged record comes back with `error` saying what is wrong.
RecordState readRecord(const std::string& path, Record& r, std::string& error);
// The node names of every record in the state folder.
std::vector<std::string> recordedNodes();

// The record's settings over the catalogue's defaults, as the module takes them.
MicConfig configOf(const Record& r, const settings::Catalogue& cat);
std::vector<float> plainOf(const Record& r, const settings::Catalogue& cat);

// What a running microphone reports: Gravemaw's parameters and the gate.
struct Reported {
    std::vector<float> plain;
    GateChoice gate;
    std::optional<bool> monitor;  // none: not known, the kept one stays
    bool match = false;  // level-matched voices
};

// A file read without ever blocking: a FIFO, a device, a folder or a
// symbolic link at `path` is refused (`error` says which) before a byte is
// read, and so is a file larger than `limit` bytes.
enum class FileRead { missing, ok, refused };
FileRead readRegularFile(const std::string& path, size_t limit, std::string& text, std::string& error);

// `text` into `path` through a temporary file beside it, flushed, then
// renamed over it: a reader sees the old file or the new one, never a part.
bool writeFileAtomic(const std::string& path, const std::string& text, std::string& error);

// Where a running microphone's filter-chain runs.
struct Host {
    enum Kind { daemon, background, process } kind = process;
    uint32_t id = 0;  // the daemon's module, or the background process's client
};
Host hostOf(PipeWire& pw, const Instance& i);

// What the commands are given from the command line.
struct InstallRequest {
    MicConfig config;
    bool makeDefault = false;
    std::string bundleFolder;       // where gravemaw.lv2 was found
    std::vector<std::string> note;  // the comment lines --print-config puts in front
    std::string selfExe;            // this program, for the background microphone and the service
    ServiceSettings page;           // --web, --osc, --osc-allow: served by a user service
};
// The settings in words, the gate last, as the running command shows them.
using Describe = std::function<std::string(const std::vector<float>&, const GateChoice&)>;

int runInstall(const InstallRequest& request, const settings::Catalogue& cat, const Describe& describe);
int runUninstall(const std::string& name, bool nameGiven);
// `showSecret`: the page's address with its pairing secret.
int runStatus(const settings::Catalogue& cat, const Describe& describe, bool showSecret);
// After `set` changed a running microphone: when it is an installed one, its
// drop-in and record take the values it reports now, the gate's with them (`reported`, asked
// while holding the record folder's lock, so that of two `set`s at once the
// later writes both changes), so they survive a restart. A damaged record
// gets one line and is rebuilt from the running microphone. The monitor, when
// reported, is kept too: its user service is written when it is the only
// thing that needs one, and removed again when the monitor goes off.
void persistSettings(const Instance& running, const settings::Catalogue& cat,
                     const std::function<Reported()>& reported);

// The comment lines --print-config puts in front of the configuration: the
// same in every drop-in install writes.
std::vector<std::string> printedNote(const std::string& source, const std::string& name);

// The background microphone's settings, from its record; false with one line
// when there is none or it is damaged.
bool installedConfig(const std::string& name, const settings::Catalogue& cat, MicConfig& config, bool& monitor,
                     std::string& error);

}  // namespace mic
