/*
 * Checks what SystemCollector::refresh reports against two fixture trees and then against the
 * running machine. The full tree pins exact figures, and the bare one pins what stands in for
 * files that are absent. The live test has no fixed figures to expect, so it compares with
 * independent readings: /proc/meminfo, ps and getuid. Rows are looked up by pid through one shared
 * helper, because the tests do not rely on the order of the process list.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>

#include "metrics/collector.hpp"

using namespace metrics;

using ::testing::ElementsAre;
using ::testing::Field;

namespace {

// Looking up a pid that is not there with operator[] inserts a default row, so an absent process
// shows as wrong values and not as a crash. Should a pid come twice, the later row wins.
std::map<uint32_t, ProcRow> rows_by_pid(const Snapshot& s) {
    std::map<uint32_t, ProcRow> out;
    for (const auto& r : s.procs) out[r.pid] = r;
    return out;
}

TEST(SystemCollector, FixtureMachine) {
    SystemCollector collector({.root = GRAVLEN_FIXTURES "/proc-tree"});
    auto [s, elapsed] = collector.refresh();
    EXPECT_EQ(s.host, "fixture-host");
    EXPECT_EQ(s.pid_max, 4194304u);
    EXPECT_EQ(s.uptime_secs, 10000u);
    EXPECT_EQ(s.load_avg, (std::array<double, 3>{0.52, 1.25, 2.0}));
    // The kernel's memory figures are in units of 1024 bytes: 16000000 kB must come out as
    // 16384000000 bytes.
    EXPECT_EQ(s.mem_total, 16000000ull * 1024);
    EXPECT_EQ(s.mem_used, 8000000ull * 1024);
    EXPECT_EQ(s.swap_total, 4000000ull * 1024);
    EXPECT_EQ(s.swap_used, 1000000ull * 1024);
    // Load is a difference between two readings, and the fixture's counters stand still, so both
    // the total and the per-core figures are zero.
    EXPECT_EQ(s.cpu_total, 0.0f);
    EXPECT_THAT(s.cpu_per_core, ElementsAre(0.0f, 0.0f));
    // ElementsAre fixes the number and the order as well as the names. The kernel's mount tables
    // write the space in "/home/my disk" as \040, so this entry also covers the unescaping.
    EXPECT_THAT(s.disks, ElementsAre(Field(&DiskRow::mount_point, "/"), Field(&DiskRow::mount_point, "/home/my disk"),
                                     Field(&DiskRow::mount_point, "/data"),
                                     Field(&DiskRow::mount_point, "/run/media/usb")));
    for (const auto& d : s.disks) EXPECT_LE(d.used, d.total);

    // The count takes in thread rows too: 201 below is a thread and has a row of its own.
    EXPECT_EQ(s.proc_count, s.procs.size());
    EXPECT_EQ(s.procs.size(), 12u);
    auto rows = rows_by_pid(s);
    EXPECT_EQ(rows[1].command, "/sbin/init splash");
    EXPECT_EQ(rows[1].user, "root");
    EXPECT_EQ(rows[1].ppid, std::nullopt);
    // Equal to the uptime: a process started at boot has run for the whole 10000 seconds.
    EXPECT_EQ(rows[1].run_time, 10000u);
    EXPECT_EQ(rows[2].command, "kthreadd");
    // The stat line puts the name in parentheses, so a name with its own can only be delimited by
    // the last ')'. Stopping at the first would leave "a".
    EXPECT_EQ(rows[100].command, "a) (b c");
    EXPECT_EQ(rows[100].status, "Run");
    EXPECT_EQ(rows[150].command, "prog  --flag");
    EXPECT_EQ(rows[150].user, "alice");
    EXPECT_EQ(rows[160].uid, std::nullopt);
    EXPECT_EQ(rows[200].threads, 3u);
    // A thread's row has no thread count, whereas a process with a single thread, such as 400,
    // reports 1.
    EXPECT_EQ(rows[201].threads, std::nullopt);
    EXPECT_EQ(rows[201].command, "pool-main") << "threads show their process's arguments";
    EXPECT_EQ(rows[201].uid, "Uid(1000)");
    EXPECT_EQ(rows[400].threads, 1u);
}

TEST(SystemCollector, BareMachineFallsBack) {
    SystemCollector collector({.root = GRAVLEN_FIXTURES "/proc-bare"});
    struct utsname uts{};
    ASSERT_EQ(::uname(&uts), 0);
    for (int i = 0; i < 2; ++i) {  // the host name stays for the whole run
        auto [s, elapsed] = collector.refresh();
        EXPECT_EQ(s.host, uts.nodename) << "no hostname file: uname's";
        EXPECT_EQ(s.pid_max, 0u);
        EXPECT_EQ(s.load_avg, (std::array<double, 3>{0, 0, 0}));
        EXPECT_EQ(s.swap_total, 0u);
        EXPECT_EQ(s.swap_used, 0u);
        EXPECT_EQ(s.mem_used, 400u * 1024);
        EXPECT_TRUE(s.disks.empty());
        ASSERT_EQ(s.procs.size(), 1u);
        EXPECT_EQ(s.procs[0].user, std::nullopt) << "no passwd";
        EXPECT_EQ(s.procs[0].uid, "Uid(0)");
    }
}

// Each pass reads a key and its number, then skips the unit up to the line feed. The result is 0
// if the file cannot be opened or the key is not found.
uint64_t meminfo_total_kb() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    uint64_t kb = 0;
    while (in >> key >> kb) {
        if (key == "MemTotal:") return kb;
        in.ignore(256, '\n');
    }
    return 0;
}

// The "=" after ruser suppresses the header, so the first line is the name itself, which may carry
// padding. The result is empty if ps cannot be started or prints nothing.
std::string ps_ruser(uint32_t pid) {
    std::string cmd = "ps -o ruser= -p " + std::to_string(pid);
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return {};
    char buf[256] = {};
    std::string out = std::fgets(buf, sizeof buf, p) ? buf : "";
    ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

TEST(SystemCollectorLive, AgreesWithTheMachine) {
    SystemCollector collector;
    // Burn some CPU between construction and the first refresh: the figure compares with the
    // readings taken at construction, so it must show.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    // volatile keeps the compiler from dropping a loop whose result is not used.
    volatile uint64_t spin = 0;
    while (std::chrono::steady_clock::now() < until) spin = spin + 1;

    auto [s, elapsed] = collector.refresh();
    EXPECT_GE(elapsed.as_millis(), 200u);
    EXPECT_EQ(s.proc_count, s.procs.size());
    EXPECT_EQ(s.mem_total, meminfo_total_kb() * 1024);
    EXPECT_FALSE(s.cpu_per_core.empty());
    EXPECT_GT(s.uptime_secs, 0u);

    auto rows = rows_by_pid(s);
    auto self = static_cast<uint32_t>(::getpid());
    // Fatal, since the lookups below would otherwise quietly insert default rows for these two
    // pids.
    ASSERT_TRUE(rows.count(self));
    ASSERT_TRUE(rows.count(1));
    EXPECT_GT(rows[self].cpu, 0.0f);
    for (uint32_t pid : {1u, self}) {
        EXPECT_EQ(rows[pid].user.value_or("-"), ps_ruser(pid)) << pid;
        EXPECT_EQ(rows[pid].uid, "Uid(" + std::to_string(pid == self ? ::getuid() : 0) + ")");
    }
    for (const auto& r : s.procs) {
        EXPECT_FALSE(std::isnan(r.cpu)) << r.pid;
        EXPECT_GE(r.cpu, 0.0f) << r.pid;
    }
}

}  // namespace
