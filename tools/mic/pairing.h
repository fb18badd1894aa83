// The control page's pairing secret: made from the kernel's random source or
// read from a file, kept in a file of mode 0600 beside the microphone's
// state so that the page's address stays the same across restarts, compared
// in constant time, and shown once as a terminal QR code.
#pragma once

#include <string>
#include <vector>

namespace mic {

// 32 lower-case hex digits from getrandom(); false with the reason.
bool makeSecret(std::string& out, std::string& error);
// A secret as a file holds it: a regular file only its owner may read or
// write (as the kept one), at most 4 KiB, one line, 16 to 256 characters
// from A-Z a-z 0-9 - . _ ~ (what goes into a URL unescaped).
bool readSecretFile(const std::string& path, std::string& out, std::string& error);
// Where the secret of the microphone with this node name is kept:
// $XDG_STATE_HOME/gravemaw-mic/NODE.web-secret (~/.local/state without it).
std::string secretPath(const std::string& node);
// The kept secret, or a new one written there (mode 0600, through a
// temporary file renamed into place). `made` tells which.
bool keptSecret(const std::string& path, std::string& out, bool& made, std::string& error);
// Equal contents, in a time that depends on the lengths only.
bool sameSecret(const std::string& a, const std::string& b);
// `text` as a QR code in terminal lines (half blocks, light modules drawn);
// empty when it does not fit.
std::vector<std::string> qrLines(const std::string& text);

}  // namespace mic
