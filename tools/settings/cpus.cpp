#include "tools/settings/cpus.h"

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace settings {
namespace {

// The first line of a small kernel file, at most 256 bytes; empty when unreadable.
std::string firstLine(const std::string& path) {
    std::ifstream f(path);
    std::string line;
    if (!f || !std::getline(f, line)) return {};
    if (line.size() > 256) line.resize(256);
    return line;
}

// The tightest cpu.max from this process's cgroup up to the root; 0 for none.
int cgroupLimit() {
    std::ifstream f("/proc/self/cgroup");
    std::string line, path;
    // cgroup v2 is the line "0::/its/path"; v1 hierarchies have other numbers.
    while (std::getline(f, line))
        if (line.rfind("0::", 0) == 0) path = line.substr(3);
    if (path.empty() || path[0] != '/' || path.find("/..") != std::string::npos) return 0;
    int tightest = 0;
    for (;;) {
        const int n = cpusOfQuota(firstLine("/sys/fs/cgroup" + path + "/cpu.max").c_str());
        if (n > 0 && (tightest == 0 || n < tightest)) tightest = n;
        if (path == "/") break;
        const size_t slash = path.find_last_of('/');
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
    return tightest;
}

}  // namespace

int cpusOfQuota(const char* cpuMax) {
    if (cpuMax == nullptr) return 0;
    char quota[32] = {};
    long long period = 0;
    if (std::sscanf(cpuMax, "%31s %lld", quota, &period) != 2 || period <= 0) return 0;
    if (std::strcmp(quota, "max") == 0) return 0;
    char* end = nullptr;
    const long long q = std::strtoll(quota, &end, 10);
    if (end == quota || *end != '\0' || q <= 0) return 0;
    const long long n = (q + period - 1) / period;
    return n > 4096 ? 4096 : static_cast<int>(n);
}

int usableCpus() {
    int n = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
    if (n <= 0) n = 1;
    const int limit = cgroupLimit();
    return limit > 0 && limit < n ? limit : n;
}

}  // namespace settings
