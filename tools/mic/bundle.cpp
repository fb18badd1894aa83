#include "tools/mic/bundle.h"

#include <cstdlib>
#include <filesystem>

#include "tools/mic/filter_config.h"

namespace fs = std::filesystem;

namespace mic {
namespace {

std::vector<std::string> splitPath(const std::string& list) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= list.size()) {
        const size_t end = list.find(':', start);
        const std::string part = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!part.empty()) out.push_back(part);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

std::string home() {
    const char* h = std::getenv("HOME");
    return h != nullptr ? h : "";
}

bool holdsBundle(const std::string& folder) {
    std::error_code ec;
    const fs::path b = fs::path(folder) / kBundleName;
    return fs::is_regular_file(b / "manifest.ttl", ec) && fs::is_regular_file(b / "gravemaw.so", ec);
}

std::string normal(const std::string& p) {
    std::error_code ec;
    const fs::path n = fs::weakly_canonical(p, ec);
    return ec ? fs::path(p).lexically_normal().string() : n.string();
}

}  // namespace

std::vector<std::string> lilvDefaultPath() {
    std::vector<std::string> out;
    const std::string h = home();
    if (!h.empty()) out.push_back(h + "/.lv2");
#ifdef GRAVEMAW_MULTIARCH
    out.push_back("/usr/lib/" GRAVEMAW_MULTIARCH "/lv2");
#endif
    out.push_back("/usr/lib/lv2");
    out.push_back("/usr/local/lib/lv2");
    return out;
}

bool onLilvDefaultPath(const std::string& folder) {
    for (const std::string& d : lilvDefaultPath())
        if (normal(d) == normal(folder)) return true;
    return false;
}

BundleSearch findBundle(const std::string& exeDir, const std::string& arch) {
    BundleSearch s;
    std::vector<std::string> places;
    if (const char* env = std::getenv("LV2_PATH"); env != nullptr && *env != '\0') {
        s.lv2PathSet = true;
        for (const std::string& d : splitPath(env)) places.push_back(d);
    }
    const size_t named = places.size();
    const fs::path dir(exeDir);
    places.push_back((dir / ".." / GRAVEMAW_LV2_DIR_FROM_PREFIX).lexically_normal().string());
    places.push_back((dir / ("lv2-" + arch)).lexically_normal().string());
    places.push_back((dir / ".." / ".." / "lv2" / "bundles").lexically_normal().string());
    for (const std::string& d : lilvDefaultPath()) places.push_back(d);
    for (size_t k = 0; k < places.size(); ++k) {
        const std::string& p = places[k];
        bool seen = false;
        for (const std::string& q : s.looked) seen = seen || q == p;
        if (seen) continue;
        s.looked.push_back(p);
        if (k < named) s.fromLv2Path = s.looked.size();
        if (holdsBundle(p)) {
            s.folder = normal(p);
            return s;
        }
    }
    return s;
}

std::string notFoundMessage(const BundleSearch& s) {
    std::string named, others;
    for (size_t k = 0; k < s.looked.size(); ++k) {
        std::string& list = k < s.fromLv2Path ? named : others;
        list += (list.empty() ? "" : ", ") + shownText(s.looked[k]);
    }
    std::string where = named.empty() ? others : "LV2_PATH (" + named + ")" + (others.empty() ? "" : ", " + others);
    if (!s.lv2PathSet) where += " (LV2_PATH is unset)";
    return std::string("the Gravemaw LV2 bundle (") + kBundleName + ") is not in " + where +
           "; install it (cmake --install) or point LV2_PATH at the folder that holds " + kBundleName;
}

}  // namespace mic
