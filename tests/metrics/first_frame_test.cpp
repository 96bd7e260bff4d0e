// The first refresh's figures are as true as any later one's: it is what a user sorts by first.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "metrics/collector.hpp"

namespace {

TEST(SystemCollectorLive, TheFirstRefreshShowsABusyProcessBusyAndIdleOnesIdle) {
    pid_t busy = ::fork();
    if (busy == 0) {
        // Ahead of everything else on a busy machine (as root), so that it does run all the time.
        ::setpriority(PRIO_PROCESS, 0, -20);
        for (;;) {
        }
    }
    pid_t idle = ::fork();
    if (idle == 0) {
        for (;;) ::pause();
    }
    metrics::SystemCollector collector;
    auto first = collector.refresh().snapshot;
    ::kill(busy, SIGKILL);
    ::kill(idle, SIGKILL);
    ::waitpid(busy, nullptr, 0);
    ::waitpid(idle, nullptr, 0);
    std::optional<float> busy_cpu, idle_cpu;
    for (const auto& row : first.procs) {
        if (row.pid == static_cast<uint32_t>(busy)) busy_cpu = row.cpu;
        if (row.pid == static_cast<uint32_t>(idle)) idle_cpu = row.cpu;
    }
    ASSERT_TRUE(busy_cpu && idle_cpu);
    EXPECT_GE(*busy_cpu, 95.0f);
    EXPECT_LE(*busy_cpu, 105.0f);
    EXPECT_EQ(*idle_cpu, 0.0f);
}

}  // namespace
