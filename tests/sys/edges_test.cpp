// Parts of /proc that cannot be read. A directory stands where a file is expected: its read()
// fails for every user, root included, which file modes would not give under CI's root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sys/utsname.h>
#include <unistd.h>

#include "metrics/collector.hpp"
#include "sys/tasks.hpp"

using namespace metrics;

using ::testing::ElementsAre;
namespace fs = std::filesystem;

namespace {

const fs::path TREE = fs::path(GRAVLEN_FIXTURES) / "proc-tree";

struct ScratchTree {
    fs::path dir;
    explicit ScratchTree(const std::string& name) {
        dir = fs::temp_directory_path() / ("gravlen-edges-" + std::to_string(::getpid()) + "-" + name);
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~ScratchTree() { fs::remove_all(dir); }
    // Puts an empty directory where the file was.
    void make_unreadable(const fs::path& rel) {
        fs::remove(dir / rel);
        fs::create_directory(dir / rel);
    }
};

std::map<uint32_t, sys::TaskEntry> read_tasks(const fs::path& root) {
    sys::TaskReader reader({.root = root.string(), .clk_tck = 100, .page_size = 4096});
    std::map<uint32_t, sys::TaskEntry> out;
    for (const auto& e : reader.read(10000, std::chrono::steady_clock::now())) out[e.pid] = e;
    return out;
}

// stat, status and cmdline of a live process can always be read on Linux, so a failed read of
// any of them means the process has just ended: it is left out, and nothing else is disturbed.
TEST(UnreadableTaskFiles, TheProcessIsLeftOutAndTheRestRead) {
    for (const char* file : {"proc/150/stat", "proc/150/status", "proc/150/cmdline", "proc/150"}) {
        SCOPED_TRACE(file);
        ScratchTree tree("task");
        fs::copy(TREE, tree.dir, fs::copy_options::recursive);
        if (std::string_view(file) == "proc/150") {
            fs::remove_all(tree.dir / file);
            fs::create_directory(tree.dir / file);  // a process directory with nothing in it
        } else {
            tree.make_unreadable(file);
        }
        auto tasks = read_tasks(tree.dir);
        EXPECT_EQ(tasks.count(150), 0u);
        for (uint32_t other : {1u, 2u, 100u, 160u, 170u, 200u, 201u, 400u}) EXPECT_EQ(tasks.count(other), 1u) << other;
        if (tasks.count(100)) {
            EXPECT_EQ(tasks[100].name, "a) (b c");
        }
        if (tasks.count(1)) {
            EXPECT_EQ(*tasks[1].identity->command, "/sbin/init splash");
        }
    }
}

TEST(UnreadableTaskFiles, AThreadThatCannotBeReadIsLeftOut) {
    ScratchTree tree("thread");
    fs::copy(TREE, tree.dir, fs::copy_options::recursive);
    tree.make_unreadable("proc/200/task/201/stat");
    auto tasks = read_tasks(tree.dir);
    EXPECT_EQ(tasks.count(201), 0u);
    ASSERT_EQ(tasks.count(200), 1u);
    for (uint32_t tid : {202u, 203u}) EXPECT_TRUE(tasks.count(tid) && tasks[tid].is_thread) << tid;
}

// A machine with nothing readable, and one where every file of /proc is a directory: the
// collector still starts and refreshes, with empty and zero figures and the name uname gives.
TEST(UnreadableMachine, CollectorRefreshesWithNothing) {
    ScratchTree empty("empty");
    ScratchTree dirs("dirs");
    for (const char* rel : {"proc", "proc/sys", "proc/sys/kernel", "proc/self", "etc", "sys", "sys/class",
                            "sys/class/net"}) {
        fs::create_directories(dirs.dir / rel);
    }
    for (const char* rel : {"proc/stat", "proc/meminfo", "proc/uptime", "proc/loadavg", "proc/self/mounts",
                            "proc/sys/kernel/hostname", "etc/passwd"}) {
        dirs.make_unreadable(rel);
    }
    struct utsname uts{};
    ASSERT_EQ(::uname(&uts), 0);
    const std::string host = uts.nodename[0] != '\0' ? uts.nodename : "unknown-host";
    for (const fs::path& root : {empty.dir, dirs.dir}) {
        SCOPED_TRACE(root.string());
        SystemCollector collector({.root = root.string()});
        for (int i = 0; i < 2; ++i) {
            auto [s, elapsed] = collector.refresh();
            EXPECT_EQ(s.host, host);
            EXPECT_TRUE(s.procs.empty());
            EXPECT_EQ(s.proc_count, 0u);
            EXPECT_TRUE(s.cpu_per_core.empty());
            EXPECT_EQ(s.cpu_total, 0.0f);
            EXPECT_EQ(s.mem_total, 0u);
            EXPECT_EQ(s.mem_used, 0u);
            EXPECT_EQ(s.swap_used, 0u);
            EXPECT_EQ(s.uptime_secs, 0u);
            EXPECT_EQ(s.load_avg, (std::array<double, 3>{0, 0, 0}));
            EXPECT_TRUE(s.disks.empty());
            EXPECT_TRUE(s.net_ifaces.empty());
        }
    }
}

}  // namespace
