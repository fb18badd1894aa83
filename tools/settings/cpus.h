// How many workers a program may run at once: the CPUs this process may use,
// not the machine's.
#pragma once

namespace settings {

// The CPUs in this process's affinity mask (sched_getaffinity), lowered to a
// cgroup v2 cpu.max quota where this process's cgroup or one above it sets
// one (rounded up: a quota of 1.5 CPUs is two workers); at least 1.
int usableCpus();

// A cgroup v2 cpu.max line ("max 100000", "150000 100000") as a CPU count,
// rounded up; 0 when it sets no limit or is not such a line.
int cpusOfQuota(const char* cpuMax);

}  // namespace settings
