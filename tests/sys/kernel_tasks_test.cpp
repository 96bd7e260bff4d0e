/*
 * Checks the kernel task pass first on made-up input, then on the running machine, and last inside
 * the task reader that uses it with /proc as its other source. The made-up tests hand fixed
 * figures and byte strings to the helpers and the record parser. The live ones take a pass, read
 * /proc, take a second pass, and compare just the tasks whose run time and state held still
 * between the two. Fixture supplies processes with known names, credentials and states for that.
 * Tests that need the kernel pass begin with SKIP_UNLESS_LIVE, and those that take away BTF or
 * privileges do so in a forked child, since neither can be given back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <grp.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/number.hpp"
#include "sys/bpf/task_record.h"
#include "sys/file.hpp"
#include "sys/kernel_tasks.hpp"
#include "sys/proc_records.hpp"
#include "sys/tasks.hpp"

namespace fs = std::filesystem;

namespace {

// These flags decide which names task_name looks at. Or'ed together they are 0x00200020, the
// literal that KernelWorkersTakeTheirNameBlock puts into a record.
constexpr uint32_t PF_WQ_WORKER = 0x20;
constexpr uint32_t PF_KTHREAD = 0x00200000;
constexpr uint32_t NOBODY = 65534;

TEST(AdjustCputime, SplitsTheRunTimeByTicksAndNeverGoesBack) {
    struct Case {
        // Each row is the run time, the two tick counts, and the split shown last time, then the
        // split wanted now. The wanted pair adds up to the run time except where the earlier split
        // already exceeds it: with run 100 and 60 + 50 shown before, the row wants 60 and 50 back
        // unchanged.
        uint64_t run, utime, stime, prev_utime, prev_stime;
        uint64_t want_utime, want_stime;
        const char* what;
    } cases[] = {
        {0, 0, 0, 0, 0, 0, 0, "never ran"},
        {100, 0, 0, 0, 0, 100, 0, "no tick yet: all user time"},
        {100, 4, 0, 0, 0, 100, 0, "user ticks only"},
        {100, 0, 4, 0, 0, 0, 100, "system ticks only"},
        {100, 1, 3, 0, 0, 25, 75, "in the ratio of the ticks"},
        {100, 1, 2, 0, 0, 34, 66, "the system share rounds down"},
        {100, 1, 1, 60, 50, 60, 50, "what was shown already covers the run time"},
        {200, 3, 1, 0, 80, 120, 80, "system time never goes back"},
        {200, 1, 3, 90, 0, 90, 110, "user time never goes back"},
        {1'000'000'000'000'000'000, 300'000'000'000'000'000, 700'000'000'000'000'000, 0, 0, 300'000'000'000'000'000,
         700'000'000'000'000'000, "products beyond 64 bits"},
    };
    // Worked rows: run 100 with ticks 1 and 2 gives system 100 * 2 / 3 = 66, and user takes the
    // remaining 34. Run 200 with ticks 3 and 1 would give system 50, but 80 was shown before, so
    // system stays 80 and user becomes 120. With ticks 1 and 3 and user shown as 90, the ratio
    // gives user 50, so user stays 90 and system gets 110.
    for (const auto& c : cases) {
        sys::CpuSplit got = sys::adjust_cputime(c.run, c.utime, c.stime, c.prev_utime, c.prev_stime);
        EXPECT_EQ(got.utime, c.want_utime) << c.what;
        EXPECT_EQ(got.stime, c.want_stime) << c.what;
    }
}

TEST(TaskStateLetter, AsStatShowsIt) {
    struct Case {
        // Both words matter: state 0x80 gives X with exit state 0x10 but Z with 0x20. The extra
        // bits can't simply be masked off either: 0x402 is 0x2 with 0x400 and must read I, while
        // 0x102 is 0x2 with 0x100 and must stay D.
        uint32_t state, exit_state;
        char want;
    } cases[] = {
        {0x0, 0, 'R'},       {0x1, 0, 'S'},    {0x2, 0, 'D'},    {0x4, 0, 'T'},
        {0x8, 0, 't'},       {0x40, 0, 'P'},   {0x0, 0x20, 'Z'}, {0x80, 0x10, 'X'},  // dead
        {0x80, 0x20, 'Z'},                                                            // exiting, a zombie
        {0x402, 0, 'I'},                                                              // idle: uninterruptible, no load
        {0x2402, 0, 'I'},                                                             // idle and freezable
        {0x102, 0, 'D'},                                                              // killable
        {0x1000, 0, 'D'},                                                             // waiting on a real-time lock
        {0x8000, 0, 'D'},                                                             // frozen
        {0x201, 0, 'S'},                                                              // waking
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sys::task_state_letter(c.state, c.exit_state), c.want) << std::hex << c.state << " " << c.exit_state;
    }
}

TEST(TaskName, KernelThreadsAndWorkersShowTheirLongerNames) {
    const std::string long_full(50, 'k');
    struct Case {
        // Fields a row doesn't name keep their defaults, so a row without .attached stands for a
        // worker with no pool, whose description must not appear even when one is given. With a
        // pool, .busy chooses the joining sign: + while busy, - otherwise.
        sys::KernelThreadName parts;
        std::string want;
    } cases[] = {
        {{.comm = "bash"}, "bash"},
        {{.comm = "kthreadd", .flags = PF_KTHREAD}, "kthreadd"},
        {{.comm = "rcu_exp_par_gp_", .full_name = "rcu_exp_par_gp_kthread_worker/0", .flags = PF_KTHREAD},
         "rcu_exp_par_gp_kthread_worker/0"},
        {{.comm = "kworker/2:1", .desc = "events", .flags = PF_KTHREAD | PF_WQ_WORKER, .attached = true, .busy = true},
         "kworker/2:1+events"},
        {{.comm = "kworker/2:1", .desc = "events", .flags = PF_KTHREAD | PF_WQ_WORKER, .attached = true},
         "kworker/2:1-events"},
        {{.comm = "kworker/2:1", .flags = PF_KTHREAD | PF_WQ_WORKER, .attached = true}, "kworker/2:1"},
        // A rescuer waiting has no pool: no description.
        {{.comm = "kworker/R-write", .full_name = "kworker/R-writeback", .desc = "writeback",
          .flags = PF_KTHREAD | PF_WQ_WORKER},
         "kworker/R-writeback"},
        // Kernels before worker names of their own show a rescuer's comm, its queue's name cut.
        {{.comm = "ext4-rsv-conver", .full_name = "ext4-rsv-conversion", .flags = PF_KTHREAD | PF_WQ_WORKER},
         "ext4-rsv-conver"},
        {{.comm = "kworker/u60:1", .desc = "0123456789abcdefghijklmnopqrstu", .flags = PF_KTHREAD | PF_WQ_WORKER,
          .attached = true},
         "kworker/u60:1-0123456789abcdefghijklmnopqrstu"},
        {{.comm = "kkkkkkkkkkkkkkk", .full_name = long_full, .flags = PF_KTHREAD}, long_full},
        {{.comm = "kworker/u60:1234", .full_name = "kworker/u60:1234567890123456789012345678901234567890",
          .desc = "0123456789abcdefghijklmnopqrstu", .flags = PF_KTHREAD | PF_WQ_WORKER, .attached = true},
         "kworker/u60:1234567890123456789012345678901234567890-0123456789"},  // 63 bytes at most
    };
    // The last row shows the cut at 63 bytes: the full name takes 52 and the dash one, which
    // leaves room for the first 10 of the description's 31 characters.
    for (const auto& c : cases) EXPECT_EQ(sys::task_name(c.parts), c.want);
}

// A made-up pass, record by record, as the kernel program writes it.
struct PassBytes {
    // Records lie end to end with no separator or length. The parser has to work out each record's
    // size from the blocks bits in its head, so a bit set without its block, or the reverse, would
    // shift everything behind it.
    std::string bytes;

    // Starts from an all-zero head, so a test sets just what it is about. With utime equal to the
    // run time, the whole run counts as user time. The mm value is made from tgid, which gives the
    // threads of one process the same one and different processes different ones. The 5 bytes
    // copied into comm include the closing zero.
    gravlen_task_head head(uint32_t tid, uint32_t tgid, uint64_t run_ns) {
        gravlen_task_head h{};
        h.tid = tid;
        h.tgid = tgid;
        h.ppid = 1;
        h.num_threads = 1;
        h.sum_exec_runtime = run_ns;
        h.utime = run_ns;  // all user time by the ticks
        h.total_vm = 10;
        h.start_boottime = 3'000'000'000;
        h.mm = 0x1000 + tgid;
        std::memcpy(h.comm, "task", 5);
        return h;
    }
    // The head comes by value, so the block bits are set on a copy and the caller's head can be
    // used again. The order is fixed: head, then group block, then name block.
    void add(gravlen_task_head h, const gravlen_task_group* group = nullptr, const gravlen_task_name* name = nullptr) {
        if (group) h.blocks |= GRAVLEN_BLOCK_GROUP;
        if (name) h.blocks |= GRAVLEN_BLOCK_NAME;
        bytes.append(reinterpret_cast<const char*>(&h), sizeof h);
        if (group) bytes.append(reinterpret_cast<const char*>(group), sizeof *group);
        if (name) bytes.append(reinterpret_cast<const char*>(name), sizeof *name);
    }
    // A leader gets a group block even when the caller gives none, in which case it is all zero:
    // no ended threads to add. A plain thread has no group block.
    void leader(uint32_t tid, uint64_t run_ns, gravlen_task_group group = {}) { add(head(tid, tid, run_ns), &group); }
    void thread(uint32_t tid, uint32_t tgid, uint64_t run_ns) { add(head(tid, tgid, run_ns)); }
};

// 10 ms a tick, or 100 ticks a second. A start time of 3'000'000'000 ns therefore comes out as
// tick 300.
constexpr uint64_t NS_PER_TICK = 10'000'000;

// Feeds the bytes in pieces, as reads from the kernel would deliver them. take() returns how many
// bytes it used, and the rest waits in pending until the next piece is added. The default piece
// takes everything at once: at then jumps to SIZE_MAX and the loop ends.
std::vector<sys::KernelTask> parse_whole(const std::string& bytes, std::size_t piece = SIZE_MAX) {
    sys::TaskRecordParser parser(NS_PER_TICK, 4096);
    std::vector<sys::KernelTask> out;
    parser.begin(out);
    std::string pending;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        pending += bytes.substr(at, piece);
        pending.erase(0, parser.take(pending, out));
    }
    // Leftover bytes would mean a record that was never completed, so each made-up pass must be
    // used up to its last byte.
    EXPECT_TRUE(pending.empty());
    // The output is judged only after finish(): a thread can arrive before its leader, so its
    // place, or that it has none, isn't known until the whole pass has been taken.
    parser.finish(out);
    return out;
}

std::vector<std::pair<uint32_t, uint32_t>> ids(const std::vector<sys::KernelTask>& tasks) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const auto& t : tasks) out.emplace_back(t.tgid, t.tid);
    return out;
}

TEST(TaskRecordParser, PutsEachProcessBehindItsLeaderAndDropsThreadsWithoutOne) {
    using P = std::pair<uint32_t, uint32_t>;
    // (tid, tgid) in the order a program wrote them, and the pass the reader gets.
    struct Case {
        const char* what;
        std::vector<P> records;
        // The pairs are turned round here to (tgid, tid), as ids() builds them. The record P{5,
        // 40}, thread 5 of process 40, is therefore wanted as P{40, 5}, and it stands behind P{40,
        // 40} although it came first. P{25, 30} has no counterpart because no record leads process
        // 30.
        std::vector<P> want;
    };
    const std::vector<Case> cases = {
        {"the iterator: every task in ascending tid",
         {P{5, 40},  // a thread whose tid came round below its process's
          P{10, 10}, P{11, 10}, P{20, 20}, P{21, 20},
          P{25, 30},  // its leader was not returned
          P{26, 10},  // started after the process of 20
          P{40, 40}, P{41, 40}},
         {P{10, 10}, P{10, 11}, P{10, 26}, P{20, 20}, P{20, 21}, P{40, 40}, P{40, 5}, P{40, 41}}},
        {"the walk: processes in the order they were made, each with its threads behind it",
         {P{40, 40}, P{41, 40}, P{10, 10}, P{11, 10}, P{12, 10}, P{30, 30}, P{25, 20}, P{20, 20}, P{21, 20}},
         {P{10, 10}, P{10, 11}, P{10, 12}, P{20, 20}, P{20, 21}, P{20, 25}, P{30, 30}, P{40, 40}, P{40, 41}}},
        {"the walk: a thread made after the pids came round has the lower tid",
         {P{50, 50}, P{51, 50}, P{7, 50}, P{60, 60}},
         {P{50, 50}, P{50, 7}, P{50, 51}, P{60, 60}}},
    };
    for (const Case& c : cases) {
        PassBytes pass;
        for (const auto& [tid, tgid] : c.records) {
            if (tid == tgid) {
                pass.leader(tid, 0);
            } else {
                pass.thread(tid, tgid, 0);
            }
        }
        EXPECT_EQ(ids(parse_whole(pass.bytes)), c.want) << c.what;
        // Records cut anywhere between the kernel's reads give the same pass.
        for (std::size_t piece : {1, 7, 100, 128}) EXPECT_EQ(ids(parse_whole(pass.bytes, piece)), c.want) << c.what;
    }
}

TEST(TaskRecordParser, EachTaskIsTimedWhenTheProgramReadItNotWhenTheChunkCame) {
    // A chunk read while the reader was preempted lasts milliseconds: its tasks keep their own time.
    PassBytes pass;
    // The first head carries its own time of 5'000'000 and the second leaves read_ns at zero. The
    // third argument of take() is the time of the chunk, which must reach just the second:
    // 9'000'000.
    auto timed = pass.head(10, 10, 0);
    timed.read_ns = 5'000'000;
    gravlen_task_group group{};
    pass.add(timed, &group);
    pass.add(pass.head(11, 10, 0));  // from a program that gives no time
    sys::TaskRecordParser parser(NS_PER_TICK, 4096);
    std::vector<sys::KernelTask> out;
    parser.begin(out);
    EXPECT_EQ(parser.take(pass.bytes, out, 9'000'000), pass.bytes.size());
    parser.finish(out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].read_at, 5'000'000);
    EXPECT_EQ(out[1].read_at, 9'000'000);
}

TEST(TaskRecordParser, SumsTheProcessOverWhatEndedThreadsLeftAndItsLiveThreads) {
    PassBytes pass;
    gravlen_task_group group{};
    // These figures belong to threads that are gone and have no record of their own. The process
    // total is 300 ms from here, 200 ms from the leader and 500 ms from the thread: 1'000'000'000
    // ns.
    group.sum_exec_runtime = 300'000'000;  // threads that ended: 0.3 s, half of it system time
    group.utime = 150'000'000;
    group.stime = 150'000'000;
    auto leader = pass.head(7, 7, 200'000'000);
    leader.num_threads = 2;
    // 190 ms and 10 ms already cover the leader's 200 ms of run time, so its split must stay at 19
    // and 1 ticks. Split by its ticks alone, which are all user time, it would come out as 20 and
    // 0.
    leader.prev_utime = 190'000'000;  // what /proc showed last
    leader.prev_stime = 10'000'000;
    pass.add(leader, &group);
    auto thread = pass.head(8, 7, 500'000'000);
    thread.num_threads = 2;
    thread.utime = 0;  // system ticks only
    thread.stime = 500'000'000;
    std::memcpy(thread.comm, "worker-thread", 14);
    pass.add(thread);
    auto tasks = parse_whole(pass.bytes);
    ASSERT_EQ(tasks.size(), 2u);
    const auto& p = tasks[0];
    // A leader carries two sets of figures: run_ns, utime and stime for its own thread, and the
    // process_ ones for the whole group. The process's user ticks add up to 150 + 200 + 0 = 350 ms
    // and its system ticks to 150 + 0 + 500 = 650 ms, hence 35 and 65.
    EXPECT_EQ(p.run_ns, 200'000'000u);
    EXPECT_EQ(p.utime, 19u) << "the leader's own figures start from what /proc showed";
    EXPECT_EQ(p.stime, 1u);
    EXPECT_EQ(p.process_run_ns, 1'000'000'000u);
    // 1 s split as the ticks say: 0.35 s user, 0.65 s system.
    EXPECT_EQ(p.process_utime, 35u);
    EXPECT_EQ(p.process_stime, 65u);
    EXPECT_EQ(p.starttime, 300u);
    EXPECT_EQ(p.vsize, 10u * 4096);
    EXPECT_EQ(p.state, 'R');
    const auto& t = tasks[1];
    EXPECT_EQ(t.name, "worker-thread");
    EXPECT_EQ(t.utime, 0u);
    EXPECT_EQ(t.stime, 50u);
    EXPECT_EQ(t.process_run_ns, 0u) << "only the leader carries the process's figures";
    EXPECT_EQ(t.mm, p.mm);
}

// Name and group blocks together, so the parser must step over the group to find the name. The
// worker is marked attached but not busy, which gives the dash in the result, and state 0x402 must
// come through as I.
TEST(TaskRecordParser, KernelWorkersTakeTheirNameBlock) {
    PassBytes pass;
    auto h = pass.head(50, 50, 0);
    h.flags = 0x00200020;  // a kernel thread and a workqueue worker
    h.state = 0x402;
    std::memcpy(h.comm, "kworker/3:1", 12);
    gravlen_task_name name{};
    std::memcpy(name.desc, "events", 7);
    name.worker = GRAVLEN_WORKER_ATTACHED;
    gravlen_task_group group{};
    pass.add(h, &group, &name);
    auto tasks = parse_whole(pass.bytes);
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].name, "kworker/3:1-events");
    EXPECT_EQ(tasks[0].state, 'I');
}

// --- On the live machine -------------------------------------------------------------------

constexpr ino_t PROC_PID_INIT_INO = 0xEFFFFFFC;

// Why the kernel pass cannot run here, or null when it should.
const char* live_skip_reason() {
    // The checks go from the build to the machine, and the first that fails gives the message.
    // With none failing, a pass that won't open is a test failure and not a reason to skip.
    if (!sys::KernelTaskPass::built()) {
        return "built without the kernel task pass (GRAVLEN_BPF off, or clang, bpftool or libbpf missing)";
    }
    if (::geteuid() != 0) return "loading the kernel task pass needs root";
    if (::access("/sys/kernel/btf/vmlinux", R_OK) != 0) return "the kernel has no BTF (/sys/kernel/btf/vmlinux)";
    struct stat st {};
    // The first pid namespace of a Linux system has a fixed inode number. In another namespace
    // /proc would show other pids than the kernel's own numbering, and the two views could not be
    // matched by tid.
    if (::stat("/proc/self/ns/pid", &st) != 0 || st.st_ino != PROC_PID_INIT_INO) {
        return "runs in a pid namespace of its own";
    }
    return nullptr;
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so from a helper it
// would leave the test itself running.
#define SKIP_UNLESS_LIVE()                                        \
    do {                                                          \
        if (const char* why = live_skip_reason()) GTEST_SKIP() << why; \
    } while (0)

// Names that aren't numbers, such as self or net, are passed over. A directory that can't be
// listed gives an empty result, which is what happens when a process ends between the listing of
// /proc and the listing of its threads.
std::vector<uint32_t> numeric_entries(const std::string& dir) {
    std::vector<uint32_t> out;
    auto names = sys::list_dir(dir);
    if (!names) return out;
    for (const auto& n : *names) {
        if (auto v = base::parse_u64(n); v && *v <= UINT32_MAX) out.push_back(static_cast<uint32_t>(*v));
    }
    return out;
}

// The second number of a status line ("Uid:\treal\teffective\t...").
std::optional<uint32_t> status_second(std::string_view text, std::string_view key) {
    // The search includes the newline in front, so the key matches only at the start of a line,
    // and never on the first line of the text. The + 2 below steps over that newline and the
    // colon.
    auto at = text.find(std::string("\n") + std::string(key) + ":");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(at + key.size() + 2);
    // For "Uid:\t0\t65534\t..." the first turn takes the real id 0 and drops it, and the second
    // returns the effective id 65534.
    for (int field = 0; field < 2; ++field) {
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        auto v = base::take_u64(rest);
        if (!v) return std::nullopt;
        if (field == 1) return static_cast<uint32_t>(*v);
    }
    return std::nullopt;
}

// One task as /proc shows it.
struct ProcTask {
    uint32_t tgid = 0;
    uint32_t ppid = 0;
    std::string comm;
    char state = 0;
    uint64_t utime = 0, stime = 0, starttime = 0, num_threads = 0, vsize = 0;
    uint32_t euid = 0;
    uint64_t run_ns = 0;
    // For a leader, /proc/PID/stat and the process's CPU clock.
    bool whole = false;
    // Filled for leaders alone. /proc/PID/stat counts the ticks of the whole process, while
    // /proc/PID/task/PID/stat, which gives utime and stime above, counts those of the one thread.
    uint64_t process_utime = 0, process_stime = 0, process_run_ns = 0;
};

struct ProcView {
    std::map<uint32_t, ProcTask> tasks;
    // Holds just the threads whose files could all be read, so its counts match what stands in
    // tasks.
    std::map<uint32_t, std::vector<uint32_t>> threads;  // by process
};

// A task may end between any two of these reads. Each failed read goes on to the next thread
// before anything is stored, so the view has whole tasks or none, never one with some fields left
// at zero.
ProcView read_proc() {
    ProcView view;
    std::string text;
    for (uint32_t pid : numeric_entries("/proc")) {
        const std::string dir = "/proc/" + std::to_string(pid);
        std::vector<uint32_t> tids = numeric_entries(dir + "/task");
        for (uint32_t tid : tids) {
            const std::string tdir = dir + "/task/" + std::to_string(tid);
            ProcTask t;
            t.tgid = pid;
            if (!sys::read_file(tdir + "/stat", text)) continue;
            auto stat = sys::parse_stat(text);
            if (!stat) continue;
            t.ppid = static_cast<uint32_t>(stat->ppid);
            t.comm = std::string(stat->comm);
            t.state = stat->state;
            t.utime = stat->utime;
            t.stime = stat->stime;
            t.starttime = stat->starttime;
            t.num_threads = stat->num_threads;
            t.vsize = stat->vsize;
            if (!sys::read_file(tdir + "/status", text)) continue;
            auto euid = status_second(text, "Uid");
            if (!euid) continue;
            t.euid = *euid;
            if (!sys::read_file(tdir + "/schedstat", text)) continue;
            std::string_view s = text;
            auto run = base::take_u64(s);
            if (!run) continue;
            t.run_ns = *run;
            if (tid == pid) {
                clockid_t clock;
                timespec ts{};
                if (!sys::read_file(dir + "/stat", text)) continue;
                auto whole = sys::parse_stat(text);
                // clock_getcpuclockid returns an error number instead of setting errno, so
                // anything but 0 is a failure. The clock gives the process's run time in
                // nanoseconds, much finer than the ticks in stat, to set against process_run_ns.
                if (!whole || ::clock_getcpuclockid(static_cast<pid_t>(pid), &clock) != 0 ||
                    ::clock_gettime(clock, &ts) != 0) {
                    continue;
                }
                t.whole = true;
                t.process_utime = whole->utime;
                t.process_stime = whole->stime;
                t.process_run_ns = static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(ts.tv_nsec);
            }
            view.tasks[tid] = t;
            view.threads[pid].push_back(tid);
        }
    }
    return view;
}

// A tid seen twice would keep its last entry without a word, so tests about order or repeats look
// at the list itself.
std::map<uint32_t, sys::KernelTask> by_tid(const std::vector<sys::KernelTask>& tasks) {
    std::map<uint32_t, sys::KernelTask> out;
    for (const auto& t : tasks) out[t.tid] = t;
    return out;
}

// A process with what the process table must get right: a thread renamed, a thread that took
// other credentials for itself alone, an unreaped child (a zombie); and a stopped process.
class Fixture {
public:
    // When the constructor returns, the named threads have set themselves up and the second
    // process has stopped, or ok() is false. Callers must check ok() before they use the pids.
    Fixture() {
        int ready[2];
        if (::pipe(ready) != 0) return;
        main_ = ::fork();
        if (main_ == 0) {
            ::close(ready[0]);
            run(ready[1]);
        }
        ::close(ready[1]);
        // One byte from each of the three threads. The parent closed its own write end first, so
        // if the child dies early the read returns 0 and the loop ends, where it would otherwise
        // wait for ever.
        char bytes[3];
        std::size_t got = 0;
        while (got < sizeof bytes) {
            ssize_t n = ::read(ready[0], bytes + got, sizeof bytes - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(ready[0]);
        ok_ = got == sizeof bytes;
        stopped_ = ::fork();
        if (stopped_ == 0) {
            ::prctl(PR_SET_NAME, "kpass-stopped");
            ::raise(SIGSTOP);
            ::_exit(0);
        }
        int status = 0;
        // WUNTRACED makes waitpid return when the child stops, not just when it ends. Without this
        // wait a pass could see the process before SIGSTOP took hold and find a state other than
        // T.
        ok_ = ok_ && ::waitpid(stopped_, &status, WUNTRACED) == stopped_ && WIFSTOPPED(status);
    }
    ~Fixture() {
        for (pid_t p : {main_, stopped_}) {
            // A fork that failed, or was never reached, leaves -1, and kill(-1, SIGKILL) would go
            // to every process this one may signal. SIGKILL also ends a stopped process, so the
            // waitpid that follows does not hang.
            if (p > 0) {
                ::kill(p, SIGKILL);
                ::waitpid(p, nullptr, 0);
            }
        }
    }
    bool ok() const { return ok_; }
    uint32_t main() const { return static_cast<uint32_t>(main_); }
    uint32_t stopped() const { return static_cast<uint32_t>(stopped_); }

private:
    // Runs in the forked child and never returns, which keeps the child from carrying on with the
    // test. The zombie is forked before any thread exists, and the ready bytes come last, when the
    // names and credentials are in place.
    [[noreturn]] static void run(int ready) {
        ::prctl(PR_SET_NAME, "kpass-main");
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        pid_t zombie = ::fork();
        if (zombie == 0) ::_exit(0);
        // WNOWAIT waits for the child's end but leaves it unreaped. An ordinary wait would remove
        // the zombie the tests look for.
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT);
        auto sleeper = [ready](const char* name, bool own_uid) {
            ::prctl(PR_SET_NAME, name);
            // The raw call changes this thread's credentials only (the C library's would change all).
            if (own_uid) ::syscall(SYS_setresuid, -1, NOBODY, -1);
            // The byte is sent before pause(), so a thread can still be running when the parent
            // has counted it. That is why the live tests try several times until the fixture is
            // quiet.
            char byte = 'r';
            (void)!::write(ready, &byte, 1);
            for (;;) ::pause();
        };
        std::thread(sleeper, "kpass-renamed", false).detach();
        std::thread(sleeper, "kpass-own-uid", true).detach();
        char byte = 'r';
        (void)!::write(ready, &byte, 1);
        for (;;) ::pause();
    }

    pid_t main_ = -1;
    pid_t stopped_ = -1;
    bool ok_ = false;
};

// Whether the kernel has the open-coded task iterator (6.7 on), which the walk needs.
bool kernel_has_walk() {
    struct utsname uts {};
    if (::uname(&uts) != 0) return false;
    // Compares numbers, not text: "6.10.2" gives 6 and 10, which passes, while "5.15.0" fails on
    // the major number. A release that doesn't start with number, dot, number counts as having no
    // walk.
    std::string_view release = uts.release;
    auto major = base::take_u64(release);
    if (!major || release.empty() || release.front() != '.') return false;
    release.remove_prefix(1);
    auto minor = base::take_u64(release);
    return minor && (*major > 6 || (*major == 6 && *minor >= 7));
}

// Every task that did not run between the pass before and the pass after a reading of /proc has
// exactly /proc's figures: read by the walk, by the iterator, and by the iterator for a walk that
// ran out of room.
TEST(KernelTaskPassLive, EqualsProcForEveryTaskThatDidNotRun) {
    SKIP_UNLESS_LIVE();
    Fixture fixture;
    ASSERT_TRUE(fixture.ok());
    struct Mode {
        const char* what;
        uint32_t walk_pages;
        bool walk;
    };
    for (const Mode& mode : {Mode{"the walk", 0, true}, Mode{"the iterator", 0, false},
                             Mode{"a walk without room", 2, true}}) {
        SCOPED_TRACE(mode.what);
        auto pass = sys::KernelTaskPass::open(mode.walk_pages);
        ASSERT_TRUE(pass) << "root, BTF and the machine's namespaces are here, yet the pass would not load";
        pass->use_walk(mode.walk);
        // On a kernel without that iterator, asking for the walk is no error: the pass must still
        // give /proc's figures, so the comparison below runs either way.
        if (mode.walk && kernel_has_walk()) {
            EXPECT_TRUE(pass->walks()) << "the kernel has the open-coded task iterator, yet the walk would not load";
        }

        // A task is quiet when neither it nor its process ran and nothing that changes without
        // running (a wake-up, a new parent) moved.
        auto quiet = [](const std::map<uint32_t, sys::KernelTask>& a, const std::map<uint32_t, sys::KernelTask>& b,
                        uint32_t tid) {
            // A task missing from either pass, or whose leader is, started or ended meanwhile and
            // can't be compared. The leader's process run time is checked too because a sibling
            // that ran changes the process totals, even when this task itself slept.
            auto x = a.find(tid), y = b.find(tid);
            if (x == a.end() || y == b.end()) return false;
            auto lx = a.find(x->second.tgid), ly = b.find(x->second.tgid);
            if (lx == a.end() || ly == b.end()) return false;
            return x->second.run_ns == y->second.run_ns && x->second.state == y->second.state &&
                   x->second.ppid == y->second.ppid && lx->second.process_run_ns == ly->second.process_run_ns &&
                   lx->second.state == ly->second.state;
        };
        const uint32_t fixture_main = fixture.main();
        std::map<uint32_t, sys::KernelTask> before, after;
        ProcView proc;
        std::vector<sys::KernelTask> list;
        bool settled = false;
        // The fixture's threads may still be on their way to sleep: try again until they are quiet.
        for (int attempt = 0; attempt < 20 && !settled; ++attempt) {
            // The order matters: /proc is read between the two passes. A task with equal figures
            // in both held them while /proc was read, so any difference from /proc is a real one
            // and not a matter of timing.
            ASSERT_TRUE(pass->read(list));
            before = by_tid(list);
            proc = read_proc();
            ASSERT_TRUE(pass->read(list));
            after = by_tid(list);
            // The count of threads comes first, so a fixture process that /proc didn't show stops
            // the test of its size. All three threads and the stopped process must be quiet in the
            // same attempt.
            settled = quiet(before, after, fixture.stopped()) && proc.threads.count(fixture_main) &&
                      proc.threads[fixture_main].size() == 3;
            for (uint32_t tid : proc.threads[fixture_main]) settled = settled && quiet(before, after, tid);
        }
        ASSERT_TRUE(settled) << "the fixture's tasks kept running";

        std::vector<std::string> wrong;
        std::size_t compared = 0;
        // Differences are gathered as text instead of failing one by one. One wrong field would
        // otherwise fail for hundreds of tasks; the report below shows the first 30 and the total.
        auto check = [&](uint32_t tid, const char* field, uint64_t got, uint64_t want) {
            if (got != want) {
                wrong.push_back(std::to_string(tid) + " (" + proc.tasks[tid].comm + ") " + field + ": pass " +
                                std::to_string(got) + ", /proc " + std::to_string(want));
            }
        };
        for (const auto& [tid, t] : before) {
            if (!quiet(before, after, tid)) continue;
            auto it = proc.tasks.find(tid);
            // A quiet task was there in both passes, so it existed throughout the reading of
            // /proc, and its absence there counts as a difference.
            if (it == proc.tasks.end()) {
                wrong.push_back(std::to_string(tid) + " (" + t.name + "): alive before and after, not in /proc");
                continue;
            }
            const ProcTask& p = it->second;
            ++compared;
            check(tid, "tgid", t.tgid, p.tgid);
            check(tid, "ppid", t.ppid, p.ppid);
            if (t.name != p.comm) wrong.push_back(std::to_string(tid) + " name: pass " + t.name + ", /proc " + p.comm);
            check(tid, "state", static_cast<uint64_t>(t.state), static_cast<uint64_t>(p.state));
            check(tid, "utime", t.utime, p.utime);
            check(tid, "stime", t.stime, p.stime);
            check(tid, "starttime", t.starttime, p.starttime);
            check(tid, "num_threads", t.num_threads, p.num_threads);
            check(tid, "vsize", t.vsize, p.vsize);
            check(tid, "euid", t.euid, p.euid);
            check(tid, "run_ns", t.run_ns, p.run_ns);
            if (t.leads()) {
                check(tid, "process utime", t.process_utime, p.process_utime);
                check(tid, "process stime", t.process_stime, p.process_stime);
                check(tid, "process run_ns", t.process_run_ns, p.process_run_ns);
            } else {
                // at() finds the leader because quiet() has already required it in both passes.
                // Threads of one process share an address space, so their mm must be equal; a task
                // whose vsize is 0 must have none.
                check(tid, "mm shared with the leader", t.mm, before.at(t.tgid).mm);
            }
            if (p.vsize == 0) check(tid, "mm without an address space", t.mm, 0);
        }
        std::string report;
        for (std::size_t i = 0; i < wrong.size() && i < 30; ++i) report += wrong[i] + "\n";
        EXPECT_TRUE(wrong.empty()) << wrong.size() << " differences, the first:\n" << report;
        // Tests running beside this one can keep most of the machine's tasks busy: a quarter of
        // all, or a hundred, compared field by field says enough.
        EXPECT_TRUE(compared * 4 >= before.size() || compared >= 100)
            << "too few quiet tasks to say anything: " << compared << " of " << before.size();

        // The fixture's tasks were compared, with what they are there for.
        auto& own = proc.threads[fixture_main];
        // The names are collected as a set, so the order of the tids doesn't matter, but a
        // missing, extra or wrongly named thread does.
        std::set<std::string> names;
        for (uint32_t tid : own) {
            names.insert(before.at(tid).name);
            if (before.at(tid).name == "kpass-own-uid") {
                EXPECT_EQ(before.at(tid).euid, NOBODY);
            }
        }
        EXPECT_EQ(names, (std::set<std::string>{"kpass-main", "kpass-renamed", "kpass-own-uid"}));
        EXPECT_EQ(before.at(fixture_main).euid, 0u);
        EXPECT_EQ(before.at(fixture.stopped()).state, 'T');
        bool zombie = false;
        // The fixture doesn't tell the zombie's pid, so it is found by its parent and state.
        for (const auto& [tid, t] : before) zombie = zombie || (t.ppid == fixture_main && t.state == 'Z');
        EXPECT_TRUE(zombie);

        // Every thread of a quiet process is there; a process is whole or missing. What the pass
        // missed is /proc's to read: say what it was.
        std::map<uint32_t, std::size_t> missed;
        for (const auto& [pid, tids] : proc.threads) {
            // A process absent from both passes is reported but is not a failure. One found in
            // either goes on to the stricter check: if it is quiet, each thread /proc listed must
            // be in the first pass.
            if (!before.count(pid) && !after.count(pid)) {
                // Not one that started and ended between the passes: it is there still.
                if (fs::exists("/proc/" + std::to_string(pid))) missed[pid] = tids.size();
                continue;
            }
            if (!quiet(before, after, pid)) continue;
            for (uint32_t tid : tids) EXPECT_TRUE(before.count(tid)) << "thread " << tid << " of " << pid;
        }
        for (const auto& [tid, t] : before) {
            if (!t.leads()) {
                EXPECT_TRUE(before.count(t.tgid)) << "thread " << tid << " without its leader";
            }
        }
        std::string missing;
        for (const auto& [pid, n] : missed) missing += " " + std::to_string(pid) + " (" + std::to_string(n) + " tasks)";
        std::printf("compared %zu of %zu tasks; not returned by the pass:%s\n", compared, before.size(),
                    missing.empty() ? " none" : missing.c_str());
    }
}

TEST(KernelTaskPassLive, GroupsEachProcessBehindItsLeader) {
    SKIP_UNLESS_LIVE();
    auto pass = sys::KernelTaskPass::open();
    ASSERT_TRUE(pass);
    // Keeps a second thread alive for 200 ms, so that this process has a thread to stand behind
    // its leader during the read, and num_threads is at least 2.
    std::thread sibling([] { ::usleep(200'000); });
    std::vector<sys::KernelTask> list;
    ASSERT_TRUE(pass->read(list));
    sibling.join();
    ASSERT_FALSE(list.empty());
    EXPECT_TRUE(list.front().leads());
    for (std::size_t i = 1; i < list.size(); ++i) {
        const auto& prev = list[i - 1];
        const auto& cur = list[i];
        if (cur.leads()) {
            // Strictly less, so a process that appears twice fails as well as one out of order.
            EXPECT_LT(prev.tgid, cur.tgid) << "processes in ascending pid";
        } else {
            EXPECT_EQ(cur.tgid, prev.tgid) << "thread " << cur.tid << " right behind its process";
            // The first thread behind a leader is compared with 0, because it may have a lower tid
            // than the leader: after the pids come round, process 50 can be followed by thread 7.
            // From there on the tids must rise.
            EXPECT_LT(prev.leads() ? 0u : prev.tid, cur.tid);
        }
    }
    auto tasks = by_tid(list);
    auto self = static_cast<uint32_t>(::getpid());
    ASSERT_TRUE(tasks.count(self));
    EXPECT_GE(tasks[self].num_threads, 2u);
    EXPECT_TRUE(tasks.count(static_cast<uint32_t>(::gettid())));
    EXPECT_GT(pass->verified_instructions(), 0u);
    if (kernel_has_walk()) {
        EXPECT_TRUE(pass->walks());
        EXPECT_GT(pass->walk_verified_instructions(), 0u);
    }
}

// fail_after(1) lets one read through. The second must fail and leave the list empty, so that no
// caller takes the tasks of the earlier pass for new ones, and the third shows that the pass
// doesn't recover by itself.
TEST(KernelTaskPassLive, AnInjectedFailureFailsThatReadAndEveryLaterOne) {
    SKIP_UNLESS_LIVE();
    auto pass = sys::KernelTaskPass::open();
    ASSERT_TRUE(pass);
    pass->fail_after(1);
    std::vector<sys::KernelTask> list;
    EXPECT_TRUE(pass->read(list));
    EXPECT_FALSE(list.empty());
    EXPECT_FALSE(pass->read(list));
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(pass->read(list));
}

// A mount namespace of the child's own, in which the kernel's BTF reads as empty and no kernel
// image with BTF is left to find elsewhere.
bool hide_kernel_btf() {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    // A new mount namespace may still share mount events with the one it came from. Making
    // everything private first keeps the mounts below from showing up on the rest of the machine.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    // A file can only be covered by a file, and /dev/null reads as empty. The directories are
    // covered with an empty tmpfs instead, where they exist. The last lines read the file back to
    // make sure that it took effect.
    if (::mount("/dev/null", "/sys/kernel/btf/vmlinux", nullptr, MS_BIND, nullptr) != 0) return false;
    for (const char* dir : {"/boot", "/lib/modules", "/usr/lib/modules", "/usr/lib/debug"}) {
        if (fs::is_directory(dir) && ::mount("none", dir, "tmpfs", 0, nullptr) != 0) return false;
    }
    std::string text;
    return sys::read_file("/sys/kernel/btf/vmlinux", text) && text.empty();
}

// nobody with no capabilities, as setpriv would leave it.
bool become_nobody() {
    // The user id must go last: once it is given up, the process no longer has the right to change
    // its groups.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
        ::setresuid(NOBODY, NOBODY, NOBODY) != 0) {
        return false;
    }
    // Version 3 of this call spreads the capabilities over two 32-bit words, hence the array of
    // two. Pid 0 means the caller. The answer is true only if both words are empty, effective and
    // permitted alike.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    return data[0].effective == 0 && data[1].effective == 0 && data[0].permitted == 0 && data[1].permitted == 0;
}

// Runs `setup` in a child, then `check`; the child's exit status: `check`'s answer (0 when it
// holds, 1 when not), 2 when the child could not set itself up.
template <class Setup, class Check>
int run_in_child(Setup setup, Check check) {
    // What `setup` does to mounts or credentials ends with the child. _exit leaves without running
    // the test program's own exit handlers a second time. A child killed by a signal gives -1, so
    // a crash is told apart from an answer of 1.
    pid_t child = ::fork();
    if (child == 0) {
        if (!setup()) ::_exit(2);
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

bool opens_nothing() { return sys::KernelTaskPass::open() == nullptr; }

TEST(KernelTaskPassFallback, WithoutKernelBtfOpenGivesNull) {
    SKIP_UNLESS_LIVE();
    int status = run_in_child(hide_kernel_btf, opens_nothing);
    // Mounts can be refused even to root, for example in a container, so a failed setup skips
    // here. In the unprivileged test it is a failure, since root can be expected to drop its own
    // rights.
    if (status == 2) GTEST_SKIP() << "could not hide the kernel's BTF in a private mount namespace";
    EXPECT_EQ(status, 0);
}

TEST(KernelTaskPassFallback, UnprivilegedOpenGivesNull) {
    SKIP_UNLESS_LIVE();
    int status = run_in_child(become_nobody, opens_nothing);
    ASSERT_NE(status, 2) << "could not drop to nobody";
    EXPECT_EQ(status, 0);
}

// --- The task reader's two sources -----------------------------------------------------------

using Clock = std::chrono::steady_clock;

std::map<uint32_t, sys::TaskEntry> by_pid(const std::vector<sys::TaskEntry>& entries) {
    std::map<uint32_t, sys::TaskEntry> out;
    for (const auto& e : entries) out[e.pid] = e;
    return out;
}

// Everything an entry shows, as text, for comparing the two sources.
std::string shown(const sys::TaskEntry& e) {
    // Missing values are written as "-" and a state of 0 as the digit 0. A field that one source
    // leaves out and the other fills then shows up as a difference in the text.
    std::string command = e.identity && e.identity->command ? *e.identity->command : "-";
    auto uid = [](const std::optional<uint32_t>& u) { return u ? std::to_string(*u) : std::string("-"); };
    return std::to_string(e.pid) + " ppid " + std::to_string(e.ppid) + " name " + e.name + " state " +
           std::string(1, e.state ? e.state : '0') + " ticks " + std::to_string(e.ticks) + " start " +
           std::to_string(e.starttime) + " vsize " + std::to_string(e.vsize) + " rss " + std::to_string(e.rss_bytes) +
           " threads " + std::to_string(e.num_threads) + (e.is_thread ? " thread" : " process") + " others " +
           std::to_string(e.other_threads) + " cpu " + std::to_string(e.cpu) + " age " + std::to_string(e.run_time) +
           " uid " + uid(e.uid) + " owner " + uid(e.identity ? e.identity->uid : std::nullopt) + " cmd " + command;
}

// Two passes of each reader, in turn, between two passes of the kernel pass that say which tasks
// did not run meanwhile; the differences between the readers' entries for those, pass by pass.
struct SourceComparison {
    std::vector<std::string> differences;
    std::size_t compared = 0;
    std::size_t tasks = 0;
    // Stays false when no kernel pass could be opened, so a comparison that never took place can't
    // be taken for a good one.
    bool settled = false;
};

SourceComparison compare_sources(sys::TaskReader& a, sys::TaskReader& b, const std::vector<uint32_t>& must_be_quiet) {
    SourceComparison result;
    // A pass of its own acts as the judge of who ran, apart from the readers under test, one of
    // which may be made to fail.
    auto pass = sys::KernelTaskPass::open();
    if (!pass) return result;
    std::vector<sys::KernelTask> list;
    const uint64_t uptime = 100000;  // the same for every pass: the task ages compare
    // A task that does not run may still lose or gain pages from outside (another process's
    // process_madvise, reclaim): statm unchanged across the passes says its memory held still.
    auto memory = [](const std::map<uint32_t, sys::KernelTask>& tasks) {
        std::map<uint32_t, std::string> out;
        for (const auto& [tid, t] : tasks) {
            if (t.leads()) sys::read_file("/proc/" + std::to_string(tid) + "/statm", out[tid]);
        }
        return out;
    };
    pass->read(list);
    auto before = by_tid(list);
    auto memory_before = memory(before);
    std::map<uint32_t, sys::TaskEntry> passes[4];
    // Even passes go to `a` and odd ones to `b`, so that each reader's first pass stands next to
    // the other's first, and second next to second. The judge's readings and both memory snapshots
    // enclose all four.
    for (int i = 0; i < 4; ++i) passes[i] = by_pid((i % 2 == 0 ? a : b).read(uptime, Clock::now()));
    pass->read(list);
    auto after = by_tid(list);
    auto memory_after = memory(after);
    auto quiet = [&](uint32_t tid) {
        auto x = before.find(tid), y = after.find(tid);
        if (x == before.end() || y == after.end()) return false;
        auto lx = before.find(x->second.tgid), ly = after.find(x->second.tgid);
        return lx != before.end() && ly != after.end() && x->second.run_ns == y->second.run_ns &&
               x->second.state == y->second.state && x->second.ppid == y->second.ppid &&
               lx->second.process_run_ns == ly->second.process_run_ns && lx->second.state == ly->second.state &&
               memory_before[x->second.tgid] == memory_after[x->second.tgid];
    };
    // Tells the caller whether the fixture held still this time; if not, the differences are
    // thrown away with the result and a new attempt is made.
    result.settled = std::all_of(must_be_quiet.begin(), must_be_quiet.end(), quiet);
    result.tasks = before.size();
    for (int i = 0; i < 4; i += 2) {
        for (const auto& [pid, e] : passes[i]) {
            if (!quiet(pid)) continue;
            ++result.compared;
            // Entries 0 and 1 are pass 1 of the two readers, 2 and 3 are pass 2, which is what i /
            // 2 + 1 prints. A quiet task that the second reader doesn't have is reported as
            // missing.
            auto other = passes[i + 1].find(pid);
            std::string mine = shown(e);
            std::string theirs = other == passes[i + 1].end() ? std::string("missing") : shown(other->second);
            if (mine != theirs) result.differences.push_back("pass " + std::to_string(i / 2 + 1) + ":\n  " + mine + "\n  " + theirs);
        }
    }
    return result;
}

std::vector<uint32_t> fixture_tasks(const Fixture& fixture) {
    std::vector<uint32_t> out = numeric_entries("/proc/" + std::to_string(fixture.main()) + "/task");
    out.push_back(fixture.stopped());
    return out;
}

void expect_same_figures(const SourceComparison& c) {
    std::string report;
    for (std::size_t i = 0; i < c.differences.size() && i < 10; ++i) report += c.differences[i] + "\n";
    EXPECT_TRUE(c.differences.empty()) << c.differences.size() << " differences, the first:\n" << report;
    // Both passes add to `compared`, so among 400 tasks, 50 quiet ones seen in each pass give the
    // 100 comparisons needed. Without this floor, a machine where nothing was quiet would pass
    // with nothing checked.
    EXPECT_GE(c.compared * 4, c.tasks) << "too few quiet tasks to say anything: " << c.compared;
}

TEST(TaskReaderSources, TheKernelPassShowsWhatProcShowsForEveryTaskThatDidNotRun) {
    SKIP_UNLESS_LIVE();
    Fixture fixture;
    ASSERT_TRUE(fixture.ok());
    SourceComparison c;
    for (int attempt = 0; attempt < 20 && !c.settled; ++attempt) {
        // New readers for every attempt, so both start without a history and their first and
        // second passes correspond. The check after the comparison makes sure that the kernel
        // reader didn't fall back on the way, which would have compared /proc with itself.
        sys::TaskReader kernel(sys::TaskReaderOptions{.workers = 1});
        ASSERT_TRUE(kernel.kernel_pass_active());
        sys::TaskReader proc(sys::TaskReaderOptions{.workers = 1, .kernel_pass = false});
        ASSERT_FALSE(proc.kernel_pass_active());
        c = compare_sources(kernel, proc, fixture_tasks(fixture));
        EXPECT_TRUE(kernel.kernel_pass_active());
    }
    ASSERT_TRUE(c.settled) << "the fixture's tasks kept running";
    expect_same_figures(c);
}

TEST(TaskReaderSources, OnlyWhatThePassDoesNotReturnIsReadThroughProc) {
    SKIP_UNLESS_LIVE();
    // Processes that start between the pass and the listing are read through /proc too, so the
    // fewest over a few passes: a machine's init at most (this one's iterator never returns it).
    sys::TaskReader reader(sys::TaskReaderOptions{.workers = 1});
    ASSERT_TRUE(reader.kernel_pass_active());
    std::size_t fewest = SIZE_MAX;
    // Stops as soon as one pass needed /proc for at most one process. Otherwise it runs through
    // four rounds, and the smallest count decides, which leaves out passes disturbed by new
    // processes.
    for (uint64_t pass = 0; pass < 4 * sys::TaskReader::PROCESS_ROUND && fewest > 1; ++pass) {
        reader.read(0, Clock::now());
        fewest = std::min(fewest, reader.processes_read_through_proc());
    }
    EXPECT_LE(fewest, 1u);
    EXPECT_TRUE(reader.kernel_pass_active());
}

TEST(TaskReaderSources, EveryProcessIsThereOnceAtEveryPassThoseThePassMissesToo) {
    SKIP_UNLESS_LIVE();
    sys::TaskReader reader(sys::TaskReaderOptions{.workers = 1});
    ASSERT_TRUE(reader.kernel_pass_active());
    // Processes start all along, some between the kernel's pass and the listing of /proc.
    std::atomic<bool> stop{false};
    // Written by the spawner thread alone. This thread touches it only after the join, so it needs
    // no lock.
    std::vector<pid_t> children;
    std::thread spawner([&] {
        while (!stop && children.size() < 400) {
            pid_t child = ::fork();
            if (child == 0) {
                for (;;) ::pause();
            }
            // A failed fork gives -1 and must not be kept: the kill loop at the end would pass it
            // on, and -1 addresses every process.
            if (child > 0) children.push_back(child);
            ::usleep(200);
        }
    });
    // /proc is listed only in turn while the pass works: the passes between listings too.
    for (uint64_t pass = 0; pass < 4 * sys::TaskReader::PROCESS_ROUND; ++pass) {
        // Listed before the reader's pass, so each of these pids was there when the pass began.
        // One that the pass lacks must have ended since, which the look at its /proc directory
        // settles.
        std::vector<uint32_t> listed = numeric_entries("/proc");
        const auto& entries = reader.read(0, Clock::now());
        auto tasks = by_pid(entries);
        // by_pid folds entries with the same pid into one, so a map smaller than the list means
        // that a task came from both the kernel pass and /proc.
        EXPECT_EQ(tasks.size(), entries.size()) << "a task listed twice at pass " << pass;
        for (uint32_t pid : listed) {
            if (!tasks.count(pid)) {
                EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << pid << " at pass " << pass;
            }
        }
    }
    stop = true;
    // The spawner must be finished before the children are killed, or it could start another that
    // nobody ends. All are killed before the first is waited for, so none of the waits hangs.
    spawner.join();
    for (pid_t child : children) ::kill(child, SIGKILL);
    for (pid_t child : children) ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(reader.kernel_pass_active());
}

// The change of source falls between the two passes being compared. A reader that lost its earlier
// figures at that point, or counted them differently, would differ from the /proc reader in the
// second pass.
TEST(TaskReaderSources, AKernelReadThatFailsMeansProcFromThenOnWithTheSameFigures) {
    SKIP_UNLESS_LIVE();
    Fixture fixture;
    ASSERT_TRUE(fixture.ok());
    SourceComparison c;
    for (int attempt = 0; attempt < 20 && !c.settled; ++attempt) {
        // Its first pass comes from the kernel, its second from /proc.
        sys::TaskReader failing(sys::TaskReaderOptions{.workers = 1, .kernel_pass_reads = 1});
        ASSERT_TRUE(failing.kernel_pass_active());
        sys::TaskReader proc(sys::TaskReaderOptions{.workers = 1, .kernel_pass = false});
        c = compare_sources(failing, proc, fixture_tasks(fixture));
        EXPECT_FALSE(failing.kernel_pass_active());
    }
    ASSERT_TRUE(c.settled) << "the fixture's tasks kept running";
    expect_same_figures(c);
}

// The processes whose command line this process holds a descriptor of.
std::set<uint32_t> command_line_descriptors() {
    std::set<uint32_t> pids;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        if (ec || !target.starts_with("/proc/") || !target.ends_with("/cmdline")) continue;
        // Cuts the pid out between "/proc/", 6 characters, and "/cmdline", 8 characters.
        // "/proc/123/cmdline" has 17, and 17 - 6 - 8 leaves the 3 of "123".
        if (auto pid = base::parse_u64(target.substr(6, target.size() - 6 - 8))) pids.insert(static_cast<uint32_t>(*pid));
    }
    return pids;
}

// Those with arguments: kernel threads keep no descriptor.
std::set<uint32_t> processes_with_arguments() {
    std::set<uint32_t> pids;
    for (uint32_t pid : numeric_entries("/proc")) {
        std::string text;
        if (!sys::read_file("/proc/" + std::to_string(pid) + "/stat", text)) continue;
        auto stat = sys::parse_stat(text);
        // Pid 2 is the parent of the kernel's own threads, so leaving out that process and its
        // children leaves the user processes.
        if (stat && stat->ppid != 2 && pid != 2) pids.insert(pid);
    }
    return pids;
}

TEST(TaskReaderSources, CommandLinesReadInTurnKeepDescriptorsOfTheirOwn) {
    SKIP_UNLESS_LIVE();
    // By default they have a budget beside the records'; when every descriptor allowed goes to the
    // records, a command line is opened, read and closed in its turn. Counted over the processes
    // there from start to end: tests beside this one start and end processes of their own.
    for (bool kernel : {true, false}) {
        for (std::optional<std::size_t> budget :
             {std::optional<std::size_t>(), std::optional(sys::TaskReader::KEPT_DESCRIPTORS_MAX)}) {
            // Taken before the reader exists. A process that started later may not have had its
            // turn yet, and one that ended before the second listing no longer counts.
            const std::set<uint32_t> at_start = processes_with_arguments();
            sys::TaskReader reader(sys::TaskReaderOptions{.fd_budget = budget, .workers = 1, .kernel_pass = kernel});
            ASSERT_EQ(reader.kernel_pass_active(), kernel);
            // Counted with <=, this is one pass more than a full round, since command lines are
            // read in turn and not all in one pass.
            for (uint64_t pass = 0; pass <= sys::TaskReader::PROCESS_ROUND; ++pass) reader.read(0, Clock::now());
            const std::set<uint32_t> held = command_line_descriptors();
            std::size_t processes = 0, kept = 0;
            for (uint32_t pid : processes_with_arguments()) {
                if (!at_start.count(pid)) continue;
                ++processes;
                kept += held.count(pid);
            }
            if (budget) {
                // With the whole allowance given to the records, not one command line descriptor
                // may stay open, whichever source the tasks come from. The default must hold more
                // than half; the margin is for processes whose descriptor isn't kept.
                EXPECT_EQ(held.size(), 0u) << "no room beside the records; kernel pass: " << kernel;
                EXPECT_LE(reader.kept_descriptors(), *budget + 4) << "within the budget (and the pass's and the count's)";
            } else {
                EXPECT_GT(kept * 2, processes) << "of " << processes << " processes; kernel pass: " << kernel;
            }
        }
    }
}

// In a child where the kernel pass cannot run: the reader still reads every task, from /proc.
bool reads_from_proc() {
    // Checks the source first, because the tasks would look the same from either. Then it wants
    // itself, process 1, which belongs to another user once the child has become nobody, and more
    // than 10 tasks, so that a nearly empty answer isn't accepted.
    sys::TaskReader reader(sys::TaskReaderOptions{.workers = 1});
    if (reader.kernel_pass_active()) return false;
    auto tasks = by_pid(reader.read(0, Clock::now()));
    return tasks.count(static_cast<uint32_t>(::getpid())) && tasks.count(1) && tasks.size() > 10;
}

TEST(TaskReaderSources, WithoutKernelBtfTheReaderUsesProc) {
    SKIP_UNLESS_LIVE();
    int status = run_in_child(hide_kernel_btf, reads_from_proc);
    if (status == 2) GTEST_SKIP() << "could not hide the kernel's BTF in a private mount namespace";
    EXPECT_EQ(status, 0);
}

TEST(TaskReaderSources, UnprivilegedTheReaderUsesProc) {
    SKIP_UNLESS_LIVE();
    int status = run_in_child(become_nobody, reads_from_proc);
    ASSERT_NE(status, 2) << "could not drop to nobody";
    EXPECT_EQ(status, 0);
}

TEST(TaskReaderSources, TheEnvironmentCanAskForProc) {
    SKIP_UNLESS_LIVE();
    ::setenv("GRAVLEN_TASK_SOURCE", "proc", 1);
    // The variable is set just while this reader is constructed and removed before anything is
    // checked, so that readers made later in the same program choose their source as usual.
    sys::TaskReader forced(sys::TaskReaderOptions{.workers = 1});
    ::unsetenv("GRAVLEN_TASK_SOURCE");
    EXPECT_FALSE(forced.kernel_pass_active());
    // The environment no longer asks for /proc at this point, so it is the root alone that turns
    // the kernel pass off. Live tasks of the machine would have nothing to do with the files of a
    // fixture tree.
    sys::TaskReader fixture_root(sys::TaskReaderOptions{.root = std::string(GRAVLEN_FIXTURES) + "/proc-tree", .workers = 1});
    EXPECT_FALSE(fixture_root.kernel_pass_active()) << "a fixture tree is always read as files";
}

}  // namespace
