// Cycles and instructions of this thread in user space, from the kernel's
// hardware counters (perf_event_open), for the instructions per cycle of a
// timed pass. Containers and virtual machines often have no counters: then
// open() fails and says why.
#pragma once

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace gravemaw::bench {

class CpuCounters {
public:
    struct Reading {
        uint64_t cycles = 0;
        uint64_t instructions = 0;
    };

    CpuCounters() = default;
    CpuCounters(const CpuCounters&) = delete;
    CpuCounters& operator=(const CpuCounters&) = delete;
    ~CpuCounters() {
        if (instructions_ >= 0) close(instructions_);
        if (cycles_ >= 0) close(cycles_);
    }

    // True when both counters run; otherwise why() says what failed.
    bool open() {
        cycles_ = openCounter(PERF_COUNT_HW_CPU_CYCLES, -1);
        if (cycles_ >= 0) instructions_ = openCounter(PERF_COUNT_HW_INSTRUCTIONS, cycles_);
        if (cycles_ < 0 || instructions_ < 0) {
            why_ = std::string("perf_event_open: ") + std::strerror(errno);
            return false;
        }
        ioctl(cycles_, PERF_EVENT_IOC_RESET, PERF_IOC_FLAG_GROUP);
        ioctl(cycles_, PERF_EVENT_IOC_ENABLE, PERF_IOC_FLAG_GROUP);
        return true;
    }
    const std::string& why() const { return why_; }

    // The counts so far (both zero when the counters are not open).
    Reading read() const {
        Reading r;
        if (cycles_ < 0 || instructions_ < 0) return r;
        uint64_t group[3] = {0, 0, 0};  // count of events, then their values
        if (::read(cycles_, group, sizeof group) == static_cast<ssize_t>(sizeof group) && group[0] == 2) {
            r.cycles = group[1];
            r.instructions = group[2];
        }
        return r;
    }

private:
    static int openCounter(uint64_t config, int leader) {
        perf_event_attr attr;
        std::memset(&attr, 0, sizeof attr);
        attr.size = sizeof attr;
        attr.type = PERF_TYPE_HARDWARE;
        attr.config = config;
        attr.disabled = leader < 0 ? 1 : 0;
        attr.exclude_kernel = 1;
        attr.exclude_hv = 1;
        attr.read_format = PERF_FORMAT_GROUP;
        return static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, leader, 0));
    }

    int cycles_ = -1;
    int instructions_ = -1;
    std::string why_;
};

}  // namespace gravemaw::bench
