// The first refresh's figures are as true as any later one's: it is what a user sorts by first.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "metrics/collector.hpp"

namespace {

struct FirstFigures {
    std::optional<float> busy_cpu, idle_cpu;
    double truth = 0.0;
    bool close() const {
        return busy_cpu && idle_cpu && std::abs(*busy_cpu - truth) <= 8.0 && (truth < 99.0 || *busy_cpu >= 95.0f) &&
               *idle_cpu == 0.0f;
    }
};

// A busy and an idle process as the first refresh shows them, and what the busy one really ran.
FirstFigures first_figures() {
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
    // What the kernel says it ran around the first refresh (exact: its schedstat): on a machine
    // whose CPUs are all taken even a spinner may get less than all of one. Read from outside,
    // a running task's figure lags by up to a scheduler tick (4 ms at 250 Hz): both this one and
    // the reader's, over a window of about 100 ms.
    auto run_ns = [busy] {
        std::ifstream in("/proc/" + std::to_string(busy) + "/schedstat");
        uint64_t ns = 0;
        in >> ns;
        return ns;
    };
    // Until the idle one sleeps in pause(): a child still on its way there would have run.
    for (int i = 0; i < 500; ++i) {
        std::ifstream in("/proc/" + std::to_string(idle) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        if (text.find(") S ") != std::string::npos) break;
        ::usleep(2000);
    }
    ::usleep(20000);
    const uint64_t before_ns = run_ns();
    const auto before = std::chrono::steady_clock::now();
    metrics::SystemCollector collector;
    auto first = collector.refresh().snapshot;
    const double truth = static_cast<double>(run_ns() - before_ns) /
                         std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - before).count() * 100.0;
    ::kill(busy, SIGKILL);
    ::kill(idle, SIGKILL);
    ::waitpid(busy, nullptr, 0);
    ::waitpid(idle, nullptr, 0);
    std::optional<float> busy_cpu, idle_cpu;
    for (const auto& row : first.procs) {
        if (row.pid == static_cast<uint32_t>(busy)) busy_cpu = row.cpu;
        if (row.pid == static_cast<uint32_t>(idle)) idle_cpu = row.cpu;
    }
    return FirstFigures{busy_cpu, idle_cpu, truth};
}

TEST(SystemCollectorLive, TheFirstRefreshShowsABusyProcessBusyAndIdleOnesIdle) {
    // A running task's figure lags by up to a tick at each reading, and on a loaded machine (or
    // in a sanitizer's build) a slow start-up pass can leave the first window well under 100 ms,
    // of which the lag is then more: another try gets another window.
    FirstFigures f;
    for (int attempt = 0; attempt < 3 && !f.close(); ++attempt) f = first_figures();
    ASSERT_TRUE(f.busy_cpu && f.idle_cpu);
    EXPECT_NEAR(*f.busy_cpu, f.truth, 8.0);
    if (f.truth >= 99.0) {
        EXPECT_GE(*f.busy_cpu, 95.0f);
    }
    EXPECT_EQ(*f.idle_cpu, 0.0f);
}

}  // namespace
