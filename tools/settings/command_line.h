// The start both commands share: the command line parsed, --help and
// --version answered, and a bad command line refused in one line (the
// parser's message with control characters escaped) and exit status 2.
// Header only: CLI11 is, and only the programs include it.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdio>
#include <optional>
#include <string>

#include "tools/settings/settings.h"

namespace settings {

// The parser's message as one line: control characters it repeats from
// the command line escaped as `quoted` escapes them.
inline std::string oneLine(const std::string& message) {
    std::string s;
    for (const char ch : message) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) {
            const std::string q = quoted(std::string(1, ch));
            s += q.substr(1, q.size() - 2);
        } else {
            s += ch;
        }
    }
    return s;
}

// Adds --version to `app` and parses the command line. The exit status when
// the command ends here (help, version, a bad command line), or nothing when
// it goes on.
inline std::optional<int> parseCommandLine(CLI::App& app, int argc, char** argv, const char* tool,
                                           const char* release) {
    bool version = false;
    app.add_flag("--version", version, "Print the version and stop");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "%s: %s (see --help)\n", tool, oneLine(e.what()).c_str());
        return 2;
    }
    if (version) {
        std::printf("%s %s\n", tool, release);
        return 0;
    }
    return std::nullopt;
}

}  // namespace settings
