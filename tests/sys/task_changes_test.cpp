// What the task reader shows of tasks that change without running, and of tasks that run: within
// the turns' bounds, at once for the watched one, and exact CPU shares from the first window on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "sys/tasks.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::map<uint32_t, sys::TaskEntry> by_pid(const std::vector<sys::TaskEntry>& entries) {
    std::map<uint32_t, sys::TaskEntry> out;
    for (const auto& e : entries) out[e.pid] = e;
    return out;
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct FixtureCopy {
    fs::path dir = fs::temp_directory_path() / ("gravlen-changes-" + std::to_string(::getpid()));
    FixtureCopy() {
        fs::remove_all(dir);
        fs::copy(std::string(GRAVLEN_FIXTURES) + "/proc-tree", dir, fs::copy_options::recursive);
    }
    ~FixtureCopy() { fs::remove_all(dir); }
    void write(const std::string& rel, const std::string& text) { std::ofstream(dir / rel, std::ios::binary) << text; }
    void replace(const std::string& rel, const std::string& from, const std::string& to) {
        std::string text = slurp(dir / rel);
        text.replace(text.find(from), from.size(), to);
        write(rel, text);
    }
};

TEST(TaskReaderTurns, WhatChangesWithoutRunningShowsWithinARoundAndAtOnceWhenWatched) {
    FixtureCopy tree;
    // The processes' run clocks never move: nothing of them ran.
    sys::TaskReader reader({.root = tree.dir.string(), .clk_tck = 100, .page_size = 4096,
                            .run_clock = [](uint32_t) { return std::optional<uint64_t>(7); }});
    reader.read(10000, Clock::now());
    reader.watch(200);
    // Paged out from outside (statm), woken but not yet run (stat), arguments rewritten through
    // /proc/PID/mem (cmdline).
    tree.replace("proc/1/statm", "123", "23");
    tree.replace("proc/150/stat", "(argv) S", "(argv) R");
    tree.write("proc/150/cmdline", std::string("rewritten\0", 10));
    tree.replace("proc/200/statm", "777", "77");
    std::vector<int> shown;
    for (uint64_t pass = 0; pass < sys::TaskReader::PROCESS_ROUND; ++pass) {
        auto tasks = by_pid(reader.read(10000, Clock::now()));
        EXPECT_EQ(tasks[200].rss_bytes, 77u * 4096) << "the watched process, at every pass";
        EXPECT_EQ(tasks[201].rss_bytes, 77u * 4096) << "and its threads with it";
        const bool one = tasks[1].rss_bytes == 23u * 4096;
        const bool both = tasks[150].state == 'R' && tasks[150].identity->command &&
                          *tasks[150].identity->command == "rewritten";
        EXPECT_EQ(tasks[150].cpu, 0.0f);
        if (!shown.empty() && shown.back() != 0) {
            EXPECT_TRUE(one || both) << "once shown, kept";
        }
        shown.push_back(int(one) + int(both));
    }
    EXPECT_EQ(shown.back(), 2) << "every change shows within a round";
    EXPECT_LT(shown.front(), 2) << "an idle process is not read at every pass";
}

// A child that maps a file, touches every page of it and then sleeps; its resident size counts
// the file's pages until they are paged out.
struct MappedChild {
    pid_t pid = -1;
    uintptr_t address = 0;
    std::size_t length = 16u << 20;
    fs::path file = fs::temp_directory_path() / ("gravlen-mapped-" + std::to_string(::getpid()));
    MappedChild() {
        std::ofstream(file, std::ios::binary) << std::string(length, 'x');
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            int fd = ::open(file.c_str(), O_RDONLY);
            auto* p = static_cast<volatile char*>(::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0));
            char sum = 0;
            for (std::size_t i = 0; i < length; i += 4096) sum += p[i];
            auto at = reinterpret_cast<uintptr_t>(p) + static_cast<uintptr_t>(sum * 0);
            (void)!::write(ready[1], &at, sizeof at);
            for (;;) ::pause();
        }
        (void)!::read(ready[0], &address, sizeof address);
        ::close(ready[0]);
        ::close(ready[1]);
    }
    ~MappedChild() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        fs::remove(file);
    }
    uint64_t statm_resident_bytes() const {
        std::string text = slurp("/proc/" + std::to_string(pid) + "/statm");
        auto line = sys::parse_statm(text);
        return line ? line->resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
    }
    // The kernel drops the pages from the child's tables without the child running.
    bool page_out() const {
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) return false;
        iovec range{reinterpret_cast<void*>(address), length};
        long done = ::syscall(SYS_process_madvise, pidfd, &range, 1, MADV_PAGEOUT, 0);
        ::close(pidfd);
        return done > 0;
    }
};

TEST(TaskReaderTurnsLive, MemoryPagedOutFromOutsideShowsWithinARoundAndAtOnceWhenWatched) {
    for (bool watched : {false, true}) {
        MappedChild child;
        ASSERT_GT(child.pid, 0);
        sys::TaskReader reader({.workers = 1});
        if (watched) reader.watch(static_cast<uint32_t>(child.pid));
        const auto id = static_cast<uint32_t>(child.pid);
        auto before = by_pid(reader.read(0, Clock::now()));
        reader.read(0, Clock::now());
        ASSERT_EQ(before[id].rss_bytes, child.statm_resident_bytes());
        if (!child.page_out()) GTEST_SKIP() << "process_madvise(MADV_PAGEOUT) refused here (it needs CAP_SYS_NICE)";
        const uint64_t after = child.statm_resident_bytes();
        ASSERT_LT(after + (8u << 20), before[id].rss_bytes) << "the pages did not go";
        std::size_t passes = 0;
        while (passes < sys::TaskReader::PROCESS_ROUND && by_pid(reader.read(0, Clock::now()))[id].rss_bytes != after)
            ++passes;
        EXPECT_LT(passes, sys::TaskReader::PROCESS_ROUND) << "not shown within a round";
        if (watched) {
            EXPECT_EQ(passes, 0u) << "the watched process is read at every pass";
        }
    }
}

// The kernel's exact figure of the run time of a process's thread other than its main one, and
// its share of one CPU since a reading of it.
uint64_t other_thread_run_ns(pid_t pid) {
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        if (t.path().filename() == std::to_string(pid)) continue;
        return sys::parse_schedstat(slurp(t.path() / "schedstat")).value_or(0);
    }
    return 0;
}

double share_since(pid_t pid, uint64_t ns, Clock::time_point at) {
    const uint64_t now_ns = other_thread_run_ns(pid);
    const double window = std::chrono::duration<double, std::nano>(Clock::now() - at).count();
    return static_cast<double>(now_ns - ns) / window * 100.0;
}

// Spins until told to stop, on the calling thread.
void spin(const std::atomic<bool>& stop) {
    while (!stop.load(std::memory_order_relaxed)) {
    }
}

TEST(TaskReaderLive, CpuSharesAreExactOverTheFirstShortWindow) {
    // A child whose second thread spins while its main thread sleeps, and an idle child.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t busy = ::fork();
    if (busy == 0) {
        static std::atomic<bool> stop{false};
        std::thread spinner([] {
            // Ahead of everything else on a busy machine (as root), so that it does run all the time.
            ::setpriority(PRIO_PROCESS, 0, -20);
            spin(stop);
        });
        char byte = 'r';
        (void)!::write(ready[1], &byte, 1);
        for (;;) ::pause();
    }
    pid_t idle = ::fork();
    if (idle == 0) {
        for (;;) ::pause();
    }
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    // Until the idle one sleeps in pause(): a child still on its way there would have run.
    for (int i = 0; i < 500 && slurp("/proc/" + std::to_string(idle) + "/stat").find(") S ") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // What the kernel says the child ran over a window around the reader's two passes: on a
    // machine whose CPUs are all taken even a spinner may get less than all of one. Read from outside,
    // a running task's figure lags by up to a scheduler tick (4 ms at 250 Hz): both this one and
    // the reader's, over a window of about 100 ms.
    // The reader made first, and its kernel pass (if any) loaded: on a machine busy with other
    // work the spinner may lose its CPU while the pass is verified, which falls outside the
    // reader's window and must fall outside this one too.
    sys::TaskReader reader({.workers = 1});
    reader.kernel_pass_active();
    const uint64_t before_ns = other_thread_run_ns(busy);
    const auto before = Clock::now();
    reader.read(0, Clock::now());
    // As short as the first refresh's window: ten ticks of 10 ms, which a figure made from ticks
    // would miss by up to one.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto& entries = reader.read(0, Clock::now());
    const double truth = share_since(busy, before_ns, before);
    std::vector<const sys::TaskEntry*> busy_threads;
    std::map<uint32_t, const sys::TaskEntry*> rows;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        rows[entries[i].pid] = &entries[i];
        if (entries[i].pid == static_cast<uint32_t>(busy))
            for (std::size_t t = 1; t <= entries[i].other_threads; ++t) busy_threads.push_back(&entries[i + t]);
    }
    ::kill(busy, SIGKILL);
    ::kill(idle, SIGKILL);
    ::waitpid(busy, nullptr, 0);
    ::waitpid(idle, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_TRUE(rows.count(static_cast<uint32_t>(busy)) && rows.count(static_cast<uint32_t>(idle)));
    ASSERT_EQ(busy_threads.size(), 1u);
    // The process's row totals its threads.
    for (const sys::TaskEntry* spinning : {rows[static_cast<uint32_t>(busy)], busy_threads[0]}) {
        EXPECT_NEAR(spinning->cpu, truth, 8.0) << spinning->pid;
        if (truth >= 99.0) {
            EXPECT_GE(spinning->cpu, 95.0f) << spinning->pid;
        }
    }
    EXPECT_EQ(rows[static_cast<uint32_t>(idle)]->cpu, 0.0f);
}

}  // namespace
