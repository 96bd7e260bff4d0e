#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <cstring>
#include <thread>
#include <unistd.h>

#include "sys/tasks.hpp"

using ::testing::ElementsAre;
using ::testing::IsSupersetOf;
using ::testing::UnorderedElementsAre;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string TREE = std::string(GRAVLEN_FIXTURES) + "/proc-tree";

std::optional<std::string> command_of(const sys::TaskEntry& e) {
    if (!e.identity || !e.identity->command) return std::nullopt;
    return *e.identity->command;
}

std::map<uint32_t, sys::TaskEntry> by_pid(const std::vector<sys::TaskEntry>& entries) {
    std::map<uint32_t, sys::TaskEntry> out;
    for (const auto& e : entries) out[e.pid] = e;
    return out;
}

sys::TaskReader fixture_reader(const std::string& root, std::optional<std::size_t> budget = std::nullopt) {
    return sys::TaskReader({.root = root, .clk_tck = 100, .page_size = 4096, .fd_budget = budget});
}

TEST(TaskReader, FixtureTree) {
    auto reader = fixture_reader(TREE);
    const auto& entries = reader.read(10000, Clock::now());
    auto tasks = by_pid(entries);
    std::vector<uint32_t> pids;
    for (auto& [pid, e] : tasks) pids.push_back(pid);
    // 300 ended before its threads could be listed, 402 before its stat was read, 500 is broken.
    EXPECT_THAT(pids, ElementsAre(1, 2, 100, 150, 160, 170, 200, 201, 202, 203, 400, 401));
    // A stat descriptor for each of the 8 processes and a statm one for the 2 that have the file;
    // threads read once keep none.
    EXPECT_EQ(reader.kept_descriptors(), 10u);

    const auto& init = tasks[1];
    EXPECT_EQ(init.name, "init");
    EXPECT_EQ(init.ppid, 0u);
    EXPECT_EQ(init.state, 'S');
    EXPECT_EQ(init.ticks, 750u);
    EXPECT_EQ(init.vsize, 4096000u);
    EXPECT_EQ(init.rss_bytes, 123u * 4096) << "statm's exact figure, not stat's estimate of 100 pages";
    EXPECT_EQ(tasks[150].rss_bytes, 100u * 4096) << "without a statm record, stat's";
    EXPECT_EQ(init.run_time, 10000u);
    EXPECT_EQ(init.cpu, 0.0f);  // nothing to compare with yet
    EXPECT_EQ(init.identity->uid, 0u);
    EXPECT_EQ(command_of(init), "/sbin/init splash");

    EXPECT_EQ(tasks[100].name, "a) (b c");
    EXPECT_EQ(tasks[100].run_time, 9980u);
    EXPECT_EQ(command_of(tasks[2]), std::nullopt);
    EXPECT_EQ(command_of(tasks[150]), "prog  --flag");
    EXPECT_EQ(tasks[150].identity->uid, 1000u);
    EXPECT_EQ(tasks[150].uid, 1000u) << "the effective uid (real 1005), as ps's USER";
    EXPECT_EQ(tasks[160].identity->uid, std::nullopt);
    EXPECT_EQ(tasks[170].name, "bad\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(command_of(tasks[170]), "caf\xC3\xA9 \xEF\xBF\xBD");

    // A process with four threads is four entries: itself first, then its three others.
    EXPECT_FALSE(tasks[200].is_thread);
    EXPECT_EQ(tasks[200].other_threads, 3u);
    for (uint32_t tid : {201u, 202u, 203u}) {
        EXPECT_TRUE(tasks[tid].is_thread);
        EXPECT_EQ(tasks[tid].name, "worker" + std::to_string(tid));
        EXPECT_EQ(tasks[tid].identity.get(), tasks[200].identity.get());
        EXPECT_EQ(tasks[tid].rss_bytes, 777u * 4096) << "a thread's memory is its process's";
    }
    auto first = std::find_if(entries.begin(), entries.end(), [](auto& e) { return e.pid == 200; });
    EXPECT_THAT((std::set<uint32_t>{first[1].pid, first[2].pid, first[3].pid}), ElementsAre(201, 202, 203));
    EXPECT_EQ(tasks[400].other_threads, 1u);
    EXPECT_EQ(tasks[1].other_threads, 0u);
}

TEST(TaskReader, OpenReadCloseWhenNoDescriptorsMayBeKept) {
    auto kept = fixture_reader(TREE);
    auto fallback = fixture_reader(TREE, 0);
    auto a = by_pid(kept.read(10000, Clock::now()));
    auto b = by_pid(fallback.read(10000, Clock::now()));
    b = by_pid(fallback.read(10000, Clock::now()));  // the second pass must not depend on kept state
    EXPECT_EQ(fallback.kept_descriptors(), 0u);
    ASSERT_EQ(a.size(), b.size());
    for (auto& [pid, e] : a) {
        EXPECT_EQ(b[pid].name, e.name);
        EXPECT_EQ(b[pid].ticks, e.ticks);
        EXPECT_EQ(b[pid].other_threads, e.other_threads);
    }
}

struct TempTree {
    fs::path dir;
    TempTree() {
        dir = fs::temp_directory_path() / ("gravlen-tasks-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::copy(TREE, dir, fs::copy_options::recursive);
    }
    ~TempTree() { fs::remove_all(dir); }
    // In place, so a descriptor kept on the file sees the new text.
    void rewrite(const std::string& rel, const std::string& text) {
        std::ofstream(dir / rel, std::ios::binary | std::ios::trunc) << text;
    }
    std::string read(const std::string& rel) {
        std::ifstream in(dir / rel, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    void replace(const std::string& rel, const std::string& from, const std::string& to) {
        std::string text = read(rel);
        text.replace(text.find(from), from.size(), to);
        rewrite(rel, text);
    }
};

TEST(TaskReader, CpuIsTheTickGrowthOverWallTime) {
    for (std::optional<std::size_t> budget : {std::optional<std::size_t>{}, std::optional<std::size_t>{0}}) {
        TempTree tree;
        auto reader = fixture_reader(tree.dir.string(), budget);
        auto t0 = Clock::now();
        reader.read(10000, t0);
        // init: utime 500 -> 550 over two seconds at 100 ticks a second.
        tree.replace("proc/1/stat", " 500 250 ", " 550 250 ");
        // 150 is a new process under the same pid: its start time moved and its arguments differ.
        tree.replace("proc/150/stat", " 2100 ", " 2900 ");
        tree.replace("proc/150/stat", " 10 0 0 0 0 0 ", " 10 0 0 0 90 0 ");
        tree.rewrite("proc/150/cmdline", std::string("new\0", 4));
        // 160 ran exec: same process, new name, new arguments.
        tree.replace("proc/160/stat", "(nouid)", "(other)");
        tree.rewrite("proc/160/cmdline", std::string("other\0--x\0", 10));
        auto tasks = by_pid(reader.read(10000, t0 + std::chrono::seconds(2)));
        EXPECT_FLOAT_EQ(tasks[1].cpu, 25.0f);
        EXPECT_EQ(tasks[150].cpu, 0.0f);
        EXPECT_EQ(command_of(tasks[150]), "new");
        EXPECT_EQ(command_of(tasks[160]), "other --x");
        EXPECT_EQ(tasks[2].cpu, 0.0f);

        // No time passed: 0, never NaN or infinity.
        tree.replace("proc/1/stat", " 550 250 ", " 650 250 ");
        tasks = by_pid(reader.read(10000, t0 + std::chrono::seconds(2)));
        EXPECT_EQ(tasks[1].cpu, 0.0f);
    }
}

TEST(TaskReader, ThreadSetChanges) {
    struct Case {
        const char* what;
        std::optional<std::size_t> budget;
        bool remove_203;
        const char* num_threads;
        std::vector<uint32_t> threads;
    } cases[] = {
        {"one thread replaced by another, same count", 0, true, "4", {201, 202, 204}},
        {"one more thread", std::nullopt, false, "5", {201, 202, 203, 204}},
        // 203's kept descriptor still reads its (unlinked) file: only the listing says it ended.
        {"a thread ended while the count moved", std::nullopt, true, "5", {201, 202, 204}},
    };
    for (const auto& c : cases) {
        TempTree tree;
        auto reader = fixture_reader(tree.dir.string(), c.budget);
        reader.read(10000, Clock::now());
        reader.read(10000, Clock::now());  // the known threads are enough now
        if (c.remove_203) fs::remove_all(tree.dir / "proc/200/task/203");
        fs::copy(tree.dir / "proc/200/task/202", tree.dir / "proc/200/task/204", fs::copy_options::recursive);
        tree.replace("proc/200/task/204/stat", "202 (worker202)", "204 (worker204)");
        tree.replace("proc/200/stat", " 0 4 0 3000 ", std::string(" 0 ") + c.num_threads + " 0 3000 ");
        const auto& entries = reader.read(10000, Clock::now());
        auto it = std::find_if(entries.begin(), entries.end(), [](auto& e) { return e.pid == 200; });
        ASSERT_NE(it, entries.end()) << c.what;
        EXPECT_EQ(it->other_threads, c.threads.size()) << c.what;
        std::vector<uint32_t> got;
        for (auto t = it + 1; t != entries.end() && t->is_thread; ++t) got.push_back(t->pid);
        EXPECT_EQ(got, c.threads) << c.what;
        // The 10 descriptors of the processes' records, and one for each thread read in the pass
        // before too: all of 200's but the new 204, and 401.
        EXPECT_EQ(reader.kept_descriptors(), c.budget == 0u ? 0u : 10 + c.threads.size()) << c.what;
    }
}

// A fixture reader whose processes ran only when a test says so.
struct RunClocks {
    std::shared_ptr<std::map<uint32_t, uint64_t>> ns = std::make_shared<std::map<uint32_t, uint64_t>>();
    void run(uint32_t pid) { ++(*ns)[pid]; }
    sys::TaskReader reader(const std::string& root) const {
        return sys::TaskReader({.root = root, .clk_tck = 100, .page_size = 4096,
                                .run_clock = [ns = ns](uint32_t pid) { return std::optional<uint64_t>((*ns)[pid]); }});
    }
};

TEST(TaskReader, AnIdleProcesssThreadsAreReadInTurnAndAllAtOnceWhenItRuns) {
    TempTree tree;
    RunClocks clocks;
    auto reader = clocks.reader(tree.dir.string());
    reader.read(10000, Clock::now());
    auto thread_stat = [&](uint32_t tid, const std::string& name, char state, int utime) {
        tree.rewrite("proc/200/task/" + std::to_string(tid) + "/stat",
                     std::to_string(tid) + " (" + name + ") " + state + " 1 1 1 0 -1 4194560 10 0 0 0 " +
                         std::to_string(utime) + " 0 0 0 20 0 4 0 " + std::to_string(2800 + tid) + " 4096000 250 0 0 0 0 0 0\n");
    };
    // Stopped (as by a tracer) and renamed (as by pthread_setname_np from another thread): neither
    // uses measurable time, and the process's clock does not move.
    for (uint32_t tid : {201u, 202u, 203u}) thread_stat(tid, "renamed" + std::to_string(tid), 't', 1);
    std::vector<std::size_t> seen;
    for (uint64_t pass = 0; pass < sys::TaskReader::THREAD_ROUND; ++pass) {
        auto tasks = by_pid(reader.read(10000, Clock::now()));
        std::size_t n = 0;
        for (uint32_t tid : {201u, 202u, 203u}) {
            ASSERT_TRUE(tasks.count(tid));
            if (tasks[tid].state == 't') {
                EXPECT_EQ(tasks[tid].name, "renamed" + std::to_string(tid));
                ++n;
            } else {
                EXPECT_EQ(tasks[tid].name, "worker" + std::to_string(tid)) << "the last reading until its turn";
            }
            EXPECT_EQ(tasks[tid].cpu, 0.0f);
            EXPECT_EQ(tasks[tid].rss_bytes, 777u * 4096);
            EXPECT_EQ(tasks[tid].ppid, 1u);
        }
        seen.push_back(n);
    }
    EXPECT_LT(seen.front(), 3u) << "an idle process's threads are not all read at every pass";
    EXPECT_EQ(seen.back(), 3u) << "every thread is read within a round of passes";

    // Any run of the process reads every thread at once, with its CPU figure.
    for (uint32_t tid : {201u, 202u, 203u}) thread_stat(tid, "worker" + std::to_string(tid), 'R', 3);
    clocks.run(200);
    auto t0 = Clock::now();
    reader.read(10000, t0);
    thread_stat(202, "worker202", 'R', 53);
    clocks.run(200);
    auto tasks = by_pid(reader.read(10000, t0 + std::chrono::seconds(1)));
    for (uint32_t tid : {201u, 202u, 203u}) {
        EXPECT_EQ(tasks[tid].state, 'R') << tid;
        EXPECT_EQ(tasks[tid].name, "worker" + std::to_string(tid));
    }
    EXPECT_FLOAT_EQ(tasks[202].cpu, 50.0f);
    EXPECT_EQ(tasks[201].cpu, 0.0f);
}

TEST(TaskReader, ArgumentsOwnerAndZombiesFollowTheProcessRunning) {
    struct Case {
        const char* what;
        std::string file, from, to;
        std::optional<std::string> command;
        std::optional<uint32_t> uid;
    } cases[] = {
        {"a rewritten title, same comm", "cmdline", std::string("prog\0\0--flag\0", 13),
         std::string("prog: idle  \0", 13), "prog: idle  ", 1000},
        {"an owner changed by setresuid", "status", "Uid:\t1005\t1000", "Uid:\t1001\t1001", "prog  --flag", 1001},
        {"a zombie has no arguments", "stat", "(argv) S", "(argv) Z", std::nullopt, 1000},
    };
    for (const auto& c : cases) {
        TempTree tree;
        RunClocks clocks;
        auto reader = clocks.reader(tree.dir.string());
        reader.read(10000, Clock::now());
        tree.replace("proc/150/" + c.file, c.from, c.to);
        if (c.file == "stat") tree.rewrite("proc/150/cmdline", "");
        clocks.run(150);
        auto tasks = by_pid(reader.read(10000, Clock::now()));
        ASSERT_TRUE(tasks.count(150)) << c.what;
        EXPECT_EQ(command_of(tasks[150]), c.command) << c.what;
        EXPECT_EQ(tasks[150].identity->uid, c.uid) << c.what;
    }
}

TEST(TaskReader, APidTakenOverByAThreadIsNoProcess) {
    TempTree tree;
    auto reader = fixture_reader(tree.dir.string());
    reader.read(10000, Clock::now());
    // 150 ended after the listing and its pid went to a new thread of process 1: /proc/150 answers
    // with a thread's records, under a new start time.
    tree.replace("proc/150/stat", " 2100 ", " 2900 ");
    tree.replace("proc/150/status", "Tgid:\t150", "Tgid:\t1");
    auto tasks = by_pid(reader.read(10000, Clock::now()));
    EXPECT_FALSE(tasks.count(150));
    EXPECT_TRUE(tasks.count(1));
}

std::set<uint32_t> live_tids() {
    std::set<uint32_t> out;
    std::error_code ec;
    for (auto& p : fs::directory_iterator("/proc", ec)) {
        auto name = p.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        for (auto& t : fs::directory_iterator(p.path() / "task", ec)) out.insert(std::stoul(t.path().filename().string()));
    }
    return out;
}

// One thread: workers of a parallel pass would be tasks of this very process.
sys::TaskReaderOptions serial() { return sys::TaskReaderOptions{.workers = 1}; }

TEST(TaskReaderLive, EntriesAreTheTasksUnderProc) {
    sys::TaskReader reader(serial());
    auto before = live_tids();
    const auto& entries = reader.read(0, Clock::now());
    auto after = live_tids();
    std::set<uint32_t> got;
    for (const auto& e : entries) EXPECT_TRUE(got.insert(e.pid).second) << "twice: " << e.pid;
    std::set<uint32_t> both, either = before;
    either.insert(after.begin(), after.end());
    std::set_intersection(before.begin(), before.end(), after.begin(), after.end(), std::inserter(both, both.end()));
    for (uint32_t tid : both) EXPECT_TRUE(got.count(tid)) << "missing " << tid;
    // A task seen by neither listing must have lived only between them (other tests run beside
    // this one and start short-lived threads): it is gone by now.
    for (uint32_t tid : got) {
        if (!either.count(tid)) {
            EXPECT_FALSE(fs::exists("/proc/" + std::to_string(tid))) << "unexpected " << tid;
        }
    }
}

std::size_t open_descriptors() {
    auto it = fs::directory_iterator("/proc/self/fd");
    return static_cast<std::size_t>(std::distance(fs::begin(it), fs::end(it))) - 1;  // the listing's own
}

TEST(TaskReaderLive, FollowsTasksComingAndGoing) {
    const std::size_t before = open_descriptors();
    sys::TaskReader reader(serial());
    // Beside the kept descriptors the reader holds only its /proc directory.
    auto leaked = [&] { return open_descriptors() - before - 1 - reader.kept_descriptors(); };
    pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    std::promise<void> stop;
    std::thread worker([f = stop.get_future()]() mutable { f.wait(); });

    auto tasks = by_pid(reader.read(0, Clock::now()));
    ASSERT_TRUE(tasks.count(child));
    EXPECT_EQ(tasks[child].ppid, static_cast<uint32_t>(::getpid()));
    auto self = static_cast<uint32_t>(::getpid());
    ASSERT_TRUE(tasks.count(self));
    EXPECT_GE(tasks[self].other_threads, 1u);
    std::size_t threads_of_self = 0;
    for (auto& [pid, e] : tasks) {
        if (e.is_thread && e.identity == tasks[self].identity) ++threads_of_self;
    }
    EXPECT_EQ(threads_of_self, tasks[self].other_threads);

    // The same number of threads, but another one: its kept descriptor must not hide the change.
    auto old_tid = [&] {
        for (auto& [pid, e] : tasks) {
            if (e.is_thread && e.identity == tasks[self].identity) return pid;
        }
        return 0u;
    }();
    reader.read(0, Clock::now());
    stop.set_value();
    worker.join();
    std::promise<void> stop2;
    std::thread worker2([f = stop2.get_future()]() mutable { f.wait(); });
    tasks = by_pid(reader.read(0, Clock::now()));
    EXPECT_FALSE(tasks.count(old_tid));
    EXPECT_EQ(tasks[self].other_threads, threads_of_self);
    EXPECT_EQ(leaked(), 0u) << "no descriptor left behind by the thread that ended";
    EXPECT_LE(reader.kept_descriptors(), 2 * tasks.size());
    stop2.set_value();
    worker2.join();

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    tasks = by_pid(reader.read(0, Clock::now()));
    EXPECT_FALSE(tasks.count(child));
    EXPECT_EQ(tasks[self].other_threads, 0u) << "only the main thread is left";
    EXPECT_EQ(leaked(), 0u) << "none left behind by the child";
}

TEST(TaskReaderLive, AProcessStartedOrEndedShowsAtTheNextPassBetweenListings) {
    // /proc is listed only when a pid was handed out or a task ended since the last listing (or
    // in its round): each start and end below must still show at once, from either source.
    auto start = [] {
        pid_t child = ::fork();
        if (child == 0) {
            for (;;) ::pause();
        }
        return child;
    };
    auto end = [](pid_t child) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    };
    for (bool kernel : {false, true}) {
        sys::TaskReader reader(sys::TaskReaderOptions{.workers = 1, .kernel_pass = kernel});
        if (kernel && !reader.kernel_pass_active()) continue;  // it needs root and the kernel's BTF
        auto pass = [&] { return by_pid(reader.read(0, Clock::now())); };
        pass();
        pass();
        const pid_t a = start();
        EXPECT_TRUE(pass().count(a)) << "kernel pass: " << kernel;
        for (int quiet = 0; quiet < 3; ++quiet) EXPECT_TRUE(pass().count(a)) << "kernel pass: " << kernel;
        // One ends and another starts between two passes: the count alone would not tell.
        const pid_t b = start();
        end(a);
        auto tasks = pass();
        EXPECT_TRUE(tasks.count(b)) << "kernel pass: " << kernel;
        EXPECT_FALSE(tasks.count(a)) << "kernel pass: " << kernel;
        end(b);
        EXPECT_FALSE(pass().count(b)) << "kernel pass: " << kernel;
        const pid_t c = start();
        EXPECT_TRUE(pass().count(c)) << "kernel pass: " << kernel;
        end(c);
    }
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Children that hold different amounts of touched memory and then wait, idle, until killed.
struct IdleChildren {
    std::vector<pid_t> pids;
    explicit IdleChildren(std::initializer_list<std::size_t> mib) {
        for (std::size_t m : mib) {
            int ready[2];
            if (::pipe(ready) != 0) return;
            pid_t pid = ::fork();
            if (pid == 0) {
                std::vector<char> block(m << 20, 1);
                char byte = block[block.size() / 2];
                (void)!::write(ready[1], &byte, 1);
                for (;;) ::pause();
            }
            char byte;
            (void)!::read(ready[0], &byte, 1);
            ::close(ready[0]);
            ::close(ready[1]);
            pids.push_back(pid);
        }
    }
    ~IdleChildren() {
        for (pid_t pid : pids) ::kill(pid, SIGKILL);
        for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    }
};

TEST(TaskReaderLive, ResidentAndVirtualSizesAreStatmsFigures) {
    IdleChildren children{1, 8, 24};
    ASSERT_EQ(children.pids.size(), 3u);
    sys::TaskReader reader(serial());
    for (int pass = 0; pass < 2; ++pass) {
        auto tasks = by_pid(reader.read(0, Clock::now()));
        const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
        for (pid_t pid : children.pids) {
            auto statm = sys::parse_statm(slurp("/proc/" + std::to_string(pid) + "/statm"));
            ASSERT_TRUE(statm && tasks.count(pid)) << pid;
            EXPECT_EQ(tasks[pid].rss_bytes, statm->resident * page) << pid;
            EXPECT_EQ(tasks[pid].vsize, statm->size * page) << pid;
        }
    }
}

TEST(TaskReaderLive, ARewrittenTitleShowsAtTheNextPass) {
    // The child overwrites its own argument text in place, as daemons do to set a process title;
    // its comm stays as it was.
    int go[2], done[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t child = ::fork();
    if (child == 0) {
        char byte;
        (void)!::read(go[0], &byte, 1);
        char* arg = program_invocation_name;
        for (std::size_t i = 0; arg[i] != '\0'; ++i) arg[i] = 't';
        (void)!::write(done[1], &byte, 1);
        for (;;) ::pause();
    }
    sys::TaskReader reader(serial());
    auto before = by_pid(reader.read(0, Clock::now()));
    char byte = 'g';
    (void)!::write(go[1], &byte, 1);
    (void)!::read(done[0], &byte, 1);
    auto after = by_pid(reader.read(0, Clock::now()));
    std::string expected = sys::join_cmdline(slurp("/proc/" + std::to_string(child) + "/cmdline")).value_or("");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    for (int fd : {go[0], go[1], done[0], done[1]}) ::close(fd);
    ASSERT_TRUE(before.count(child) && after.count(child));
    EXPECT_NE(command_of(before[child]), expected);
    EXPECT_EQ(command_of(after[child]), expected);
    EXPECT_EQ(after[child].name, before[child].name);
}

// A child with one extra thread; both wait, idle, until killed. At each SIGUSR1 the main thread
// renames the other, as pthread_setname_np does from inside a program.
struct IdleThreads {
    pid_t pid = -1;
    uint32_t tid = 0;
    IdleThreads() {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            struct sigaction sa{};
            sa.sa_handler = [](int) {};
            ::sigaction(SIGUSR1, &sa, nullptr);
            std::thread worker([] {
                for (;;) ::pause();
            });
            char byte = 'r';
            (void)!::write(ready[1], &byte, 1);
            for (;;) {
                ::pause();
                ::pthread_setname_np(worker.native_handle(), "renamed");
            }
        }
        char byte;
        (void)!::read(ready[0], &byte, 1);
        ::close(ready[0]);
        ::close(ready[1]);
        for (auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
            auto id = static_cast<uint32_t>(std::stoul(t.path().filename().string()));
            if (id != static_cast<uint32_t>(pid)) tid = id;
        }
    }
    ~IdleThreads() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    std::string comm() const { return slurp("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/comm"); }
};

TEST(TaskReaderLive, AThreadRenamedOrStoppedShowsAtOnce) {
    IdleThreads child;
    ASSERT_NE(child.tid, 0u);
    sys::TaskReader reader(serial());
    reader.read(0, Clock::now());
    reader.read(0, Clock::now());

    ::kill(child.pid, SIGUSR1);
    for (int i = 0; i < 2000 && child.comm() != "renamed\n"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto tasks = by_pid(reader.read(0, Clock::now()));
    EXPECT_EQ(tasks[child.tid].name, "renamed");

    // Stopped by a tracer, the thread alone: the process's other thread does not run.
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, child.tid, nullptr, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, child.tid, nullptr, nullptr), 0);
    ASSERT_EQ(::waitpid(static_cast<pid_t>(child.tid), nullptr, __WALL), static_cast<pid_t>(child.tid));
    tasks = by_pid(reader.read(0, Clock::now()));
    EXPECT_EQ(tasks[child.tid].state, 't');
    ::ptrace(PTRACE_DETACH, child.tid, nullptr, nullptr);
}

// How many of this process's descriptors are open on a record of `pid`'s threads named `record`.
std::size_t descriptors_on(pid_t pid, const std::string& record) {
    const std::string prefix = "/proc/" + std::to_string(pid) + "/task/";
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        std::string target = fs::read_symlink(entry.path(), ec).string();
        if (!ec && target.starts_with(prefix) && target.ends_with("/" + record)) ++n;
    }
    return n;
}

TEST(TaskReaderLive, ABusyProcesssThreadsTakeTheDescriptorsOfIdleOnes) {
    // A budget that the machine's idle processes would fill: a busy process's threads, read at
    // every pass, get theirs back from those read only in turn.
    constexpr int BUSY = 4;
    pid_t child = ::fork();
    if (child == 0) {
        std::vector<std::thread> spinners;
        for (int i = 0; i < BUSY; ++i)
            spinners.emplace_back([] {
                std::atomic<unsigned long> n{0};
                for (;;) n.fetch_add(1, std::memory_order_relaxed);
            });
        for (auto& t : spinners) t.join();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    // Room for the stat and statm of every process there is, so records read in turn alone
    // would fill it.
    std::size_t processes = 0;
    for (const auto& entry : fs::directory_iterator("/proc"))
        processes += std::isdigit(static_cast<unsigned char>(entry.path().filename().string()[0])) ? 1 : 0;
    const std::size_t budget = 2 * processes;
    sys::TaskReader reader(sys::TaskReaderOptions{.fd_budget = budget, .workers = 1, .kernel_pass = false});
    for (int i = 0; i < 200 && fs::exists("/proc/" + std::to_string(child) + "/task") &&
                    std::distance(fs::directory_iterator("/proc/" + std::to_string(child) + "/task"),
                                  fs::directory_iterator{}) < BUSY + 1;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::size_t kept = 0;
    for (int pass = 0; pass < 6; ++pass) {
        reader.read(0, Clock::now());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        kept = descriptors_on(child, "schedstat");
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(kept, static_cast<std::size_t>(BUSY)) << "each busy thread's run time read through a kept descriptor";
    EXPECT_LE(reader.kept_descriptors(), budget + 1) << "within the budget (and the task count's)";
}

TEST(TaskReaderLive, AProcessThatWakesEveryOtherPassKeepsItsThreadsDescriptors) {
    // A daemon on a one-second timer under a 500 ms interval: its threads run at every second
    // pass. Their run times are read through descriptors kept across the pass it sleeps, not
    // opened and closed again each time it wakes.
    constexpr int THREADS = 4;
    int wake[2];
    ASSERT_EQ(::pipe(wake), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(wake[1]);
        std::vector<std::thread> sleepers;
        for (int i = 0; i < THREADS; ++i)
            sleepers.emplace_back([fd = wake[0]] {
                char byte;
                while (::read(fd, &byte, 1) == 1) {
                    std::atomic<unsigned long> n{0};
                    while (n.fetch_add(1, std::memory_order_relaxed) < 100000) {
                    }
                }
            });
        for (auto& t : sleepers) t.join();
        ::_exit(0);
    }
    ::close(wake[0]);
    ASSERT_GT(child, 0);
    const std::string task_dir = "/proc/" + std::to_string(child) + "/task";
    for (int i = 0; i < 200 && std::distance(fs::directory_iterator(task_dir), fs::directory_iterator{}) < THREADS + 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sys::TaskReader reader(sys::TaskReaderOptions{.workers = 1, .kernel_pass = false});
    std::vector<std::size_t> kept;
    for (int pass = 0; pass < 8; ++pass) {
        if (pass % 2 == 0) {
            const char bytes[THREADS] = {};
            ASSERT_EQ(::write(wake[1], bytes, THREADS), THREADS);
            // Until every thread has taken its byte, so each of them ran.
            int left = THREADS;
            for (int i = 0; i < 1000 && ::ioctl(wake[1], FIONREAD, &left) == 0 && left > 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        reader.read(0, Clock::now());
        kept.push_back(descriptors_on(child, "schedstat"));
    }
    ::close(wake[1]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // From the third pass on, asleep or awake.
    for (std::size_t pass = 2; pass < kept.size(); ++pass)
        EXPECT_EQ(kept[pass], static_cast<std::size_t>(THREADS)) << "pass " << pass;
}

TEST(TaskReaderLive, AParallelPassReadsWhatOneThreadReads) {
    // Workers on every pass, however few processes, against one thread over the same machine;
    // the second pass is the steady state, through kept descriptors. This process's own threads
    // differ between the two (the workers), and tasks may come and go between the passes.
    sys::TaskReader parallel(sys::TaskReaderOptions{.workers = 4, .parallel_min_processes = 0, .parallel_passes = SIZE_MAX});
    sys::TaskReader single(serial());
    const auto self = static_cast<uint32_t>(::getpid());
    for (int pass = 0; pass < 2; ++pass) {
        auto a = by_pid(parallel.read(0, Clock::now()));
        auto b = by_pid(single.read(0, Clock::now()));
        auto c = by_pid(parallel.read(0, Clock::now()));
        std::size_t compared = 0;
        for (const auto& [pid, e] : b) {
            if (pid == self || (e.is_thread && e.identity == b[self].identity)) continue;
            if (!a.count(pid) || !c.count(pid)) continue;  // started or ended meanwhile
            // Names are left out: kernel workers rename themselves all the time.
            EXPECT_EQ(a[pid].is_thread, e.is_thread) << pid;
            EXPECT_EQ(a[pid].starttime, e.starttime) << pid;
            // Unless the parent ended in between and the task went to a reaper.
            if (a[pid].ppid != e.ppid) {
                EXPECT_FALSE(fs::exists("/proc/" + std::to_string(a[pid].ppid))) << pid;
            }
            ++compared;
        }
        EXPECT_GT(compared, b.size() / 2) << "most tasks are long-lived";
    }
}

TEST(TaskReader, AParallelPassOverAFixtureEqualsOneThread) {
    for (std::size_t workers : {2, 3, 4}) {
        sys::TaskReader parallel(sys::TaskReaderOptions{.root = TREE, .workers = workers, .parallel_min_processes = 0, .parallel_passes = SIZE_MAX});
        sys::TaskReader single(sys::TaskReaderOptions{.root = TREE, .workers = 1});
        for (int pass = 0; pass < 2; ++pass) {
            auto a = by_pid(parallel.read(10000, Clock::now()));
            auto b = by_pid(single.read(10000, Clock::now()));
            ASSERT_EQ(a.size(), b.size()) << workers;
            for (const auto& [pid, e] : b) {
                ASSERT_TRUE(a.count(pid)) << pid;
                EXPECT_EQ(a[pid].name, e.name);
                EXPECT_EQ(a[pid].other_threads, e.other_threads) << pid;
                EXPECT_EQ(a[pid].rss_bytes, e.rss_bytes) << pid;
                EXPECT_EQ(command_of(a[pid]), command_of(e)) << pid;
            }
        }
    }
}

}  // namespace
