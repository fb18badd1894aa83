// Where the Gravemaw LV2 bundle is. PipeWire's filter-chain finds LV2
// plug-ins through lilv, which looks in the folders of LV2_PATH, or when that
// is unset in ~/.lv2 and the system's lib/lv2 folders.
#pragma once

#include <string>
#include <vector>

namespace mic {

constexpr const char* kBundleName = "gravemaw.lv2";

struct BundleSearch {
    std::string folder;               // the folder holding gravemaw.lv2; empty when none was found
    std::vector<std::string> looked;  // every folder looked in, in order
    size_t fromLv2Path = 0;           // how many of them LV2_PATH named
    bool lv2PathSet = false;
};

// Looks in LV2_PATH first (when set), then next to the program (an install
// prefix's lib/lv2, dist/'s lv2-<arch>, the build tree), then where lilv
// looks by default. `exeDir` is the program's folder.
BundleSearch findBundle(const std::string& exeDir, const std::string& arch);
// Where lilv looks when LV2_PATH is unset: what a PipeWire daemon sees.
std::vector<std::string> lilvDefaultPath();
bool onLilvDefaultPath(const std::string& folder);
// One line for the user: where it looked and how to point at the bundle.
std::string notFoundMessage(const BundleSearch& search);

}  // namespace mic
