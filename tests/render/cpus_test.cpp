// The worker count's cgroup part: cpu.max lines as the kernel writes them.
#include <gtest/gtest.h>
#include <sched.h>

#include "tools/settings/cpus.h"

TEST(UsableCpus, QuotaLinesAsCpuCounts) {
    const struct {
        const char* line;
        int cpus;
    } cases[] = {
        {"max 100000", 0},      {"200000 100000", 2}, {"150000 100000", 2}, {"50000 100000", 1},
        {"400000 100000\n", 4}, {"", 0},              {"junk", 0},          {"100000 0", 0},
        {"-5 100000", 0},       {"12x 100000", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(settings::cpusOfQuota(c.line), c.cpus) << '"' << c.line << '"';
    EXPECT_EQ(settings::cpusOfQuota(nullptr), 0);
}

TEST(UsableCpus, AtLeastOneAndNoMoreThanTheAffinity) {
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const int n = settings::usableCpus();
    EXPECT_GE(n, 1);
    EXPECT_LE(n, CPU_COUNT(&set));
}
