#include "tools/mic/remote.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>

namespace mic {

RequestQueue::RequestQueue() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

RequestQueue::~RequestQueue() {
    if (fd_ >= 0) close(fd_);
}

bool RequestQueue::post(Request r) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (waiting_.size() >= kMaxWaiting) return false;
        waiting_.push_back(std::move(r));
    }
    const uint64_t one = 1;
    // A full counter still leaves the descriptor readable.
    (void)!write(fd_, &one, sizeof one);
    return true;
}

std::vector<Request> RequestQueue::take() {
    uint64_t count = 0;
    (void)!read(fd_, &count, sizeof count);
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Request> out(std::make_move_iterator(waiting_.begin()), std::make_move_iterator(waiting_.end()));
    waiting_.clear();
    return out;
}

bool resolveRequest(const settings::Catalogue& cat, const std::string& text, const std::vector<float>& current,
                    Resolved& out, std::string& error) {
    out = Resolved{};
    std::pair<std::string, std::string> kv;
    if (!settings::splitAssignment(text, kv, error)) return false;
    const std::string key = settings::trim(kv.first), value = settings::trim(kv.second);
    if (settings::iequals(key, "gate")) {
        out.gateGiven = true;
        out.gate = value;
        return true;
    }
    if (current.size() != cat.size()) {
        error = "the microphone's settings are not known yet";
        return false;
    }
    try {
        const SetRequest r = settings::iequals(key, "preset") ? parseSetRequest(cat, &value, {}, nullptr)
                                                              : parseSetRequest(cat, nullptr, {text}, nullptr);
        out.monitor = r.monitor;
        out.match = r.match;
        const std::vector<float> after = applyChanges(cat, r, current);
        // Only what changes: the filter reports no change, so a value it has
        // already would stay pending and hide later changes from outside.
        for (size_t i = 0; i < after.size(); ++i)
            if (after[i] != current[i]) out.params.emplace_back(static_cast<int32_t>(i), after[i]);
    } catch (const RequestError& e) {
        error = e.message;
        return false;
    }
    return true;
}

bool gateRequest(const std::string& value, GateChoice& gate, std::string& error) {
    if (settings::iequals(value, "on")) {
        gate.on = true;
        return true;
    }
    if (settings::iequals(value, "toggle")) {
        gate.on = !gate.on;
        return true;
    }
    GateChoice g = gate;
    if (!parseGateChoice("gate", value, g, error)) return false;
    if (!g.on) g.thresholdDb = gate.thresholdDb;  // off keeps the threshold for the next on
    gate = g;
    return true;
}

ExtraControl monitorControl(bool on) { return ExtraControl{"monitor", "Monitor", on, on ? "heard" : ""}; }

ExtraControl gateControl(const GateChoice& gate) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f dBFS", static_cast<double>(gate.thresholdDb));
    return ExtraControl{"gate", "Gate", gate.on, buf};
}

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    char buf[8];
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7f) {
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else {
            // One UTF-8 sequence to a code point, written as \u escapes.
            const size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
            uint32_t cp = 0xfffd;
            size_t used = 1;
            if (len != 0 && i + len <= s.size()) {
                uint32_t v = c & (0xff >> (len + 1));
                bool ok = true;
                for (size_t k = 1; k < len; ++k) {
                    const unsigned char d = static_cast<unsigned char>(s[i + k]);
                    ok = ok && (d & 0xc0) == 0x80;
                    v = (v << 6) | (d & 0x3f);
                }
                const uint32_t least = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
                if (ok && v >= least && v <= 0x10ffff && !(v >= 0xd800 && v <= 0xdfff)) {
                    cp = v;
                    used = len;
                }
            }
            i += used;
            if (cp >= 0x10000) {
                const uint32_t x = cp - 0x10000;
                std::snprintf(buf, sizeof buf, "\\u%04x", 0xd800 + (x >> 10));
                out += buf;
                std::snprintf(buf, sizeof buf, "\\u%04x", 0xdc00 + (x & 0x3ff));
            } else {
                std::snprintf(buf, sizeof buf, "\\u%04x", cp);
            }
            out += buf;
        }
    }
    return out + "\"";
}

}  // namespace mic
