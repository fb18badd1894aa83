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

namespace {

bool isToggle(const settings::Catalogue& cat, const settings::ParamDesc& p) {
    return p.stepped() && p.steps.size() == 2 && &p != cat.voice();
}

}  // namespace

bool resolveRequest(const settings::Catalogue& cat, const std::string& text, const std::vector<float>& current,
                    const std::vector<std::string>& extras, Resolved& out, std::string& error) {
    out = Resolved{};
    std::pair<std::string, std::string> kv;
    if (!settings::splitAssignment(text, kv, error)) return false;
    const std::string key = settings::trim(kv.first), value = settings::trim(kv.second);
    if (settings::iequals(key, "preset")) {
        std::vector<float> plain;
        if (!cat.preset(value, plain, error)) return false;
        for (size_t i = 0; i < plain.size(); ++i) out.params.emplace_back(static_cast<int32_t>(i), plain[i]);
        return true;
    }
    for (const std::string& e : extras) {
        if (settings::iequals(key, e)) {
            out.extra = e;
            out.extraValue = value;
            return true;
        }
    }
    const settings::ParamDesc* p = settings::findParam(cat.params(), key);
    if (p != nullptr && current.size() == cat.size()) {
        const float now = current[static_cast<size_t>(p->index)];
        if (p == cat.voice() && (settings::iequals(value, "next") || settings::iequals(value, "prev"))) {
            const size_t n = p->steps.size();
            const std::string shown = cat.display(p->index, now);
            size_t k = 0;
            for (size_t i = 0; i < n; ++i)
                if (p->steps[i] == shown) k = i;
            k = settings::iequals(value, "next") ? (k + 1) % n : (k + n - 1) % n;
            out.params.emplace_back(p->index, cat.step(p->index, k).plain);
            return true;
        }
        if (isToggle(cat, *p) && settings::iequals(value, "toggle")) {
            out.params.emplace_back(p->index, now >= 0.5f ? 0.0f : 1.0f);
            return true;
        }
    }
    settings::Setting s;
    std::string warning;  // a value outside the range: the plug-in's end, as the keys do
    if (!cat.resolve(key, value, s, error, &warning)) return false;
    out.params.emplace_back(s.index, s.plain);
    return true;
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
