#pragma once
// The task reader: one entry per process and per extra thread, read from <root>/proc.
// This is the hot path of a refresh, so work follows what changed: a process whose run clock did
// not move since the last pass is not read at all (its last reading is shown again), and of a
// process that ran only the threads that ran or were renamed are read. What can change without
// running (memory paged out, arguments rewritten from outside, a wake-up not yet followed by a
// run) is caught in turn: every process is read in full at least every PROCESS_ROUND passes, a
// thread of an idle process at least every THREAD_ROUND.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/fd.hpp"
#include "sys/kept_files.hpp"
#include "sys/kernel_tasks.hpp"
#include "sys/proc_records.hpp"
#include "sys/task_reading.hpp"

namespace sys {

// Read once per process and shared by its threads.
struct ProcessIdentity {
    std::optional<uint32_t> uid;  // effective uid; absent when status has no Uid line
    // The arguments joined by single spaces, made once for the process and all its threads;
    // null when there are none (kernel threads, zombies).
    std::shared_ptr<const std::string> command;
};

struct TaskEntry {
    uint32_t pid = 0;  // the thread id for a thread entry
    uint32_t ppid = 0;
    std::string name;  // comm, repaired to UTF-8
    char state = 0;    // 0 when the stat record has an empty state field
    uint64_t ticks = 0;      // utime + stime
    uint64_t starttime = 0;  // clock ticks after boot
    uint64_t vsize = 0;      // bytes
    uint64_t rss_bytes = 0;  // the process's resident pages (statm) times the page size
    uint64_t num_threads = 0;  // as the kernel counts them, main thread included
    bool is_thread = false;
    uint64_t other_threads = 0;  // thread entries listed beside a process entry
    float cpu = 0.0f;            // percent of one CPU since the previous read
    uint64_t run_time = 0;       // seconds since the task started
    // The effective uid: the process's, or a thread's own when it changed only its own.
    std::optional<uint32_t> uid;
    std::shared_ptr<const ProcessIdentity> identity;  // never null
};

struct TaskReaderOptions {
    std::string root = "/";
    uint64_t clk_tck = 0;    // 0: the system's
    uint64_t page_size = 0;  // 0: the system's
    // How many descriptors may stay open; unset: KEPT_DESCRIPTORS_MAX for the records and
    // ARGUMENT_DESCRIPTORS_MAX for the command lines, or less when the open-file limit minus a
    // reserve for everything else is smaller (the records' first).
    std::optional<std::size_t> fd_budget;
    // The process's CPU time in nanoseconds, summed over its threads: a process whose figure has
    // not moved ran no thread since, so it cannot have changed its arguments, owner, image or any
    // thread. Unset: the kernel's process CPU clock when reading the live /proc (root "/"); under
    // any other root every pass counts as a run.
    std::function<std::optional<uint64_t>(uint32_t pid)> run_clock;
    // CPU figures from the nanoseconds run (the run clock, and each thread's schedstat) over the
    // time between the task's own readings, rather than from clock ticks over the pass's
    // interval: exact over any window, the first one too. Unset: with the kernel's run clock.
    std::optional<bool> cpu_from_run_time;
    // Threads that share a pass over many processes; 0: one per core, at most MAX_WORKERS.
    std::size_t workers = 0;
    // Below this many processes one thread reads them all: starting workers would cost more.
    std::size_t parallel_min_processes = 256;
    // How many passes may use workers. Threads reading /proc side by side contend in the kernel
    // and spend about a quarter more CPU in all, so only the start-up passes (the CPU baseline
    // and the first refresh, which the first frame waits for) are spread; later ones are not.
    std::size_t parallel_passes = 2;
    // Where the live machine's figures come from: the kernel task pass (root with kernel BTF)
    // reads every task in one go, and any failure of it, at start or later, means /proc from then
    // on, silently and with the same figures. Unset: the pass when reading the live /proc with the
    // kernel's run clock, unless the environment says GRAVLEN_TASK_SOURCE=proc.
    std::optional<bool> kernel_pass;
    // For the fallback tests: the kernel pass fails after this many reads.
    std::optional<std::size_t> kernel_pass_reads;
};

class TaskReader {
public:
    explicit TaskReader(TaskReaderOptions options = {});
    ~TaskReader();
    TaskReader(TaskReader&&) noexcept;
    TaskReader& operator=(TaskReader&&) noexcept;
    TaskReader(const TaskReader&) = delete;
    TaskReader& operator=(const TaskReader&) = delete;

    using Sink = std::function<void(const TaskEntry&)>;

    // One pass over the tasks. CPU figures compare with the previous pass at `now`; tasks first
    // seen in this pass show 0. Each process goes to `sink` with its threads right behind it as
    // soon as all of it has been read, so a pass keeps no list of its own. The sink is called
    // by one thread at a time; in a pass spread over workers the processes come in any order.
    void read_each(uint64_t uptime_secs, std::chrono::steady_clock::time_point now, const Sink& sink);
    // The same pass, collected; the list stays valid until the next call.
    const std::vector<TaskEntry>& read(uint64_t uptime_secs, std::chrono::steady_clock::time_point now);

    // The task (a process, or a thread of one) whose process is read in full at every pass, as
    // the one a user is looking at closely; 0: none.
    void watch(uint32_t id) { watched_ = id; }

    // The records' descriptors, the kernel pass's and the task count's.
    std::size_t kept_descriptors() const;
    // Whether the next pass comes from the kernel task pass (waiting for it to load).
    bool kernel_pass_active();
    // How many processes the last pass read through /proc although the kernel pass ran: those it
    // did not return.
    std::size_t processes_read_through_proc() const { return unreturned_.size(); }

    // At 100,000 tasks on 15 cores the start-up passes took 0.6 s on 8 workers and 0.4 s on 15;
    // a worker's scratch goes with it, so a shard costs only its own state.
    static constexpr std::size_t MAX_WORKERS = 16;
    // Each kept descriptor of a record made by the kernel's text formatter (stat, statm,
    // schedstat) holds that formatter's page of kernel memory once read, so their number is
    // capped whatever the load.
    static constexpr std::size_t KEPT_DESCRIPTORS_MAX = 4096;
    // A command line is copied straight from the process's memory, with no page held: a kept
    // descriptor of one costs the kernel some 250 bytes. They have a budget of their own, beside
    // the records', so that the arguments of thousands of processes are read in turn without an
    // open and a close.
    static constexpr std::size_t ARGUMENT_DESCRIPTORS_MAX = 6144;
    // Every process is read in full at least once in this many passes, in turn: its memory can
    // be paged out and its arguments rewritten from outside while it sleeps.
    static constexpr uint64_t PROCESS_ROUND = 8;
    // A thread of a process that did not run is read again at least once in this many passes:
    // all it can have undergone is a wake-up not yet followed by a run.
    static constexpr uint64_t THREAD_ROUND = 64;

private:
    // A run time in nanoseconds and the monotonic time it was read at.
    struct RunReading {
        uint64_t ns = 0;
        int64_t at = 0;
        bool valid = false;
    };
    // What every task keeps between passes: its stat descriptor and its last tick count.
    struct TaskClock {
        uint64_t starttime = 0;
        uint64_t ticks = 0;
        KeptFd stat;
        bool has_ticks = false;
    };
    // Kept per thread, tens of thousands of them: laid out to stay small.
    struct ThreadSlot {
        TaskClock clock;
        KeptFd schedstat;  // with comm: what says whether the thread ran or was renamed
        KeptFd comm;
        RunReading run;
        uint32_t tid = 0;
        uint32_t read_pass = 0;     // the pass that read its stat last (low bits)
        uint32_t checked_pass = 0;  // the pass that read its schedstat last
        uint32_t uid = 0;
        bool has_uid = false;
        char state = 0;          // its last reading, shown while it is not read again
        bool read_ok = false;    // answered in the pass under way
        std::unique_ptr<std::string> own_name;  // null while it bears its process's name
    };
    // A thread is looked up through its process, in the list read last time, so the map holds
    // processes only and a pass walks each process's threads in order.
    struct ProcessState {
        std::shared_ptr<const ProcessIdentity> identity;
        std::string identity_comm;        // the comm the identity was read under
        std::vector<ThreadSlot> threads;  // the other threads read last time, ascending
        std::optional<uint64_t> run_ns;   // the process's CPU time at its last reading
        int64_t run_at = 0;               // and when that was
        uint32_t ran_pass = 0;            // the last pass it had run in (low bits)
        // The last full reading, shown again while the process does not run.
        std::string name;
        uint64_t num_threads = 0;
        uint64_t vsize = 0;
        uint64_t rss_bytes = 0;
        uint32_t ppid = 0;
        char state = 0;
    };
    struct Slot {
        TaskClock clock;
        KeptFd statm;
        KeptFd cmdline;    // kept while the process runs pass after pass
        uint64_t generation = 0;
        std::unique_ptr<ProcessState> process;
    };

    // What one pass shares with everything it reads.
    struct Pass {
        uint64_t uptime_secs = 0;
        double elapsed = 0.0;  // seconds since the previous pass, for figures made from ticks
        uint32_t number = 0;   // the pass's number (low bits)
    };
    // How the threads of the process being read are read.
    enum class ThreadMode {
        All,     // every thread afresh: the process is watched, or nothing says which threads ran
        Ran,     // those whose run time or name moved, and those whose turn it is
        Idle,    // the process did not run: only those whose turn it is
    };
    struct ProcessPass {
        TaskEntry entry;           // the process's own entry, which its threads share fields of
        int64_t window_start = 0;  // when its run clock was read at the previous pass; 0: never
        ThreadMode mode = ThreadMode::All;
    };

    // The listing of /proc takes thousands of entries a call; a worker lists only a process's
    // threads, a few hundred entries at most in a call or two.
    static constexpr std::size_t DIRENT_BUFFER = std::size_t{16} * 1024;
    static constexpr std::size_t THREAD_DIRENT_BUFFER = std::size_t{4} * 1024;
    // What reading a process needs besides its shard's state: one for each thread that reads.
    struct Scratch {
        explicit Scratch(std::size_t dirent_bytes) : dirent_buf(dirent_bytes) {}
        std::vector<TaskEntry> staging;  // the process being read, before it goes to the sink
        std::vector<ThreadSlot> next_threads;
        std::vector<uint32_t> tids;
        RecordReader records;
        std::string file_buf;
        std::string name_buf;
        std::vector<char> dirent_buf;
    };
    // One worker's share of the tasks. A process (with its threads) always falls to the same
    // shard, so its kept descriptors and last readings are where the next pass looks for them.
    struct Shard {
        std::unordered_map<uint32_t, Slot> slots;
        std::vector<uint32_t> pids;
        std::size_t kernel_at = 0;  // where in the kernel pass's tasks its last pid was looked for
        // That of the thread reading the shard, set for each pass: a pass on one thread lends its
        // one to every shard in turn, a worker its own to the shard it reads.
        Scratch* scratch = nullptr;
    };

    void close_all();
    static bool list_numeric(Scratch& scratch, int dir_fd, std::vector<uint32_t>& out);
    std::optional<StatLine> read_stat(Shard& sh, uint32_t id, const char* rel, TaskClock& clock, Keep keep);
    std::optional<uint64_t> read_resident(Shard& sh, uint32_t pid, Slot& slot, Keep keep);
    RunReading read_run_clock(uint32_t pid) const;
    bool is_watched(uint32_t pid, const ProcessState* ps) const;
    // False when the entry is not a process after all (its pid went to a thread) or it ended.
    bool read_identity(Shard& sh, uint32_t pid, Slot& slot, std::string_view comm);
    // The command line into the scratch's file_buf, through the command lines' own budget; false
    // when the process ended.
    bool read_arguments(Shard& sh, uint32_t pid, Slot& slot, Keep keep);
    // Only the arguments, for a process that did not run; false when it ended. `keep` lets the
    // descriptor stay for the next turn, from the command lines' own budget.
    bool refresh_command(Shard& sh, uint32_t pid, Slot& slot, Keep keep);
    // Whether `last` (a pass number, 0 for none) is the pass before this one.
    static bool just_before(uint32_t last, const Pass& pass) { return last != 0 && last + 1 == pass.number; }
    // Whether `last` is this pass or one of the KEEP_PASSES before it: a process that wakes every
    // other pass or so (a daemon's one-second timer at a 500 ms interval) keeps its threads' run
    // time and name descriptors rather than opening them all again each time it runs.
    static constexpr uint32_t KEEP_PASSES = 4;
    static bool lately(uint32_t last, const Pass& pass) { return last != 0 && pass.number - last <= KEEP_PASSES; }
    // Whether the process ran in the pass before this one too.
    static bool ran_before(const ProcessState& ps, const Pass& pass) { return just_before(ps.ran_pass, pass); }
    // Descriptors of processes that did not run in this pass, given back for the records read at
    // every pass that found the budget full.
    void give_back_for_busy_records(const Pass& pass);
    // The owner and arguments, as far as they may have changed; false when the process ended or
    // its pid is not a process.
    bool read_owner_and_arguments(Shard& sh, uint32_t pid, Slot& slot, const StatLine& stat, bool fresh, bool ran,
                                  const Pass& pass);
    // The process's run clock reading taken in, and its CPU share from it when it was read before.
    void take_run_reading(ProcessState& ps, TaskEntry& e, const RunReading& run, bool fresh) const;
    // The last full reading, kept to be shown while the process does not run.
    static void remember(ProcessState& ps, const TaskEntry& e);
    // The owner and arguments of a known process that ran; false when it ended.
    bool reread_identity(Shard& sh, uint32_t pid, Slot& slot, std::string_view comm, const Pass& pass);
    void read_shard(Shard& sh, const Pass& pass, const Sink& sink, std::mutex& lock);
    void read_shards_in_parallel(const Pass& pass, const Sink& sink);
    // False when the kernel pass had it, true when it was read through /proc.
    bool read_process(Shard& sh, uint32_t pid, const Pass& pass);
    // The same from its /proc records alone.
    void read_proc_process(Shard& sh, uint32_t pid, const Pass& pass);
    // The kernel pass's leader of `pid` and its threads; empty when the pass did not return it.
    std::span<const KernelTask> kernel_group(Shard& sh, uint32_t pid) const;
    void read_kernel_process(Shard& sh, uint32_t pid, std::span<const KernelTask> group, const Pass& pass);
    // The arguments, under the pass's uid; false when the process ended.
    bool read_kernel_identity(Shard& sh, uint32_t pid, Slot& slot, const KernelTask& leader, Keep keep);
    void read_kernel_threads(Shard& sh, ProcessState& ps, std::span<const KernelTask> threads, const ProcessPass& proc,
                             const Pass& pass);
    // Takes the kernel pass once it has loaded, which began with the reader.
    void settle_kernel_pass();
    void show_idle_process(Shard& sh, uint32_t pid, Slot& slot, const Pass& pass, const RunReading& run);
    // The threads of the process staged at `index`, into the staging list behind it. False when
    // the process ended meanwhile.
    bool read_threads(Shard& sh, uint32_t pid, ProcessState& ps, std::size_t index, const ProcessPass& proc,
                      const Pass& pass);
    // The threads read last time, each read afresh or shown again; false when one stopped answering.
    bool read_known_threads(Shard& sh, uint32_t pid, ProcessState& ps, const ProcessPass& proc, const Pass& pass);
    // Whether the known thread must be read afresh in this pass.
    bool thread_due(Shard& sh, uint32_t pid, ThreadSlot& thread, const ProcessPass& proc, const Pass& pass,
                    RunReading& run);
    bool read_thread(Shard& sh, uint32_t pid, ThreadSlot& thread, const ProcessPass& proc, const Pass& pass,
                     RunReading run);
    RunReading read_thread_run_ns(Shard& sh, uint32_t pid, ThreadSlot& thread, const Pass& pass);
    // A run time read by `read` and the time it was read at, read again (twice at most) when the
    // two came more than `pairing_max` apart: a thread descheduled between them (a busy machine)
    // would give the reading a late time, and a window that long a share too small.
    template <class Read>
    static RunReading read_paired(int64_t pairing_max, Read read) {
        RunReading run;
        for (int attempt = 0; attempt < 3; ++attempt) {
            const int64_t before = monotonic_ns();
            auto ns = read();
            const int64_t after = monotonic_ns();
            if (!ns) return RunReading{};
            run = RunReading{.ns = *ns, .at = before + (after - before) / 2, .valid = true};
            if (after - before <= pairing_max) break;
        }
        return run;
    }
    void show_thread(Shard& sh, const ThreadSlot& thread, const TaskEntry& process, const Pass& pass);
    // A thread's CPU share from its new run reading; 0 when there is none before it.
    static float thread_share(const ThreadSlot& thread, const RunReading& run, const ProcessPass& proc);
    // What a thread's read entry leaves for the passes that do not read it.
    static void remember_thread(ThreadSlot& thread, const TaskEntry& t, const TaskEntry& process, const Pass& pass);
    void share_process_fields(TaskEntry& thread, const TaskEntry& process) const;
    // False when the task is new (or a new one under a reused id): nothing to compare with.
    bool fill_entry(TaskEntry& entry, const StatLine& stat, TaskClock& clock, const Pass& pass);
    uint64_t run_time(uint64_t starttime, const Pass& pass) const;
    static void sweep(Shard& sh, uint64_t generation);
    // What /proc/loadavg says of the machine's tasks: how many there are (nr_threads) and the
    // last pid handed out.
    struct TaskCounts {
        std::size_t tasks = 0;
        uint32_t last_pid = 0;
    };
    std::optional<TaskCounts> read_task_counts();
    // Whether the kernel pass and the processes it does not return account for every task the
    // kernel counts, so that /proc need not be listed.
    bool pass_is_whole(const std::optional<TaskCounts>& counts) const;
    // Whether the last listing of /proc still names every process: no pid handed out since, and
    // as many tasks as the last pass gave.
    bool listing_holds(const std::optional<TaskCounts>& counts, std::size_t emitted_before) const;
    // The pids to read when /proc is not listed: the kernel pass's processes and the ones it
    // does not return, in ascending order.
    void pids_from_kernel_pass();
    void emit(Shard& sh, const Sink& sink);
    void reserve_descriptor_table();

    std::string root_;
    int proc_fd_ = -1;
    bool live_ = false;  // reading the machine's own /proc, not a fixture tree
    // Readings of a run time and the time taken further apart than this are read again.
    int64_t run_pairing_max_ = 200'000;  // ns
    bool cpu_from_run_time_ = false;
    uint64_t clk_tck_ = 100;
    uint64_t page_size_ = 4096;
    uint64_t generation_ = 0;  // counts the passes; turns come when (pass + id) % round is 0
    uint32_t watched_ = 0;
    std::size_t parallel_min_ = 256;
    std::size_t parallel_passes_left_ = 2;
    bool table_reserved_ = false;
    std::optional<std::chrono::steady_clock::time_point> previous_;
    std::function<std::optional<uint64_t>(uint32_t)> run_clock_;
    std::vector<Shard> shards_;
    // Kept descriptors, counted across the shards (which may read at the same time); held apart
    // so that the descriptors can point at it wherever the reader moves.
    std::unique_ptr<FdBudget> budget_ = std::make_unique<FdBudget>();
    std::unique_ptr<FdBudget> argument_budget_ = std::make_unique<FdBudget>();  // the command lines
    std::vector<TaskEntry> entries_;
    // The calling thread's; it also lists /proc, which takes thousands of entries a call.
    std::unique_ptr<Scratch> scratch_;
    std::vector<uint32_t> pids_;
    // The kernel task pass while it works, and what it read for the pass under way.
    std::optional<KernelTaskPass::Loading> kernel_loading_;
    std::optional<std::size_t> kernel_fail_after_;
    std::unique_ptr<KernelTaskPass> kernel_;
    std::vector<KernelTask> kernel_tasks_;
    bool kernel_ready_ = false;
    // The processes read through /proc in the last pass because the kernel pass did not return
    // them, and how many tasks they had; unknown after a pass spread over workers.
    std::vector<uint32_t> unreturned_;
    std::size_t unreturned_tasks_ = 0;
    bool unreturned_known_ = false;
    base::UniqueFd loadavg_fd_;
    // /proc shows the pid namespace whose last pid /proc/loadavg tells: the reader's own.
    bool own_pid_namespace_ = false;
    // The last pid handed out just before /proc was listed last; none while the pids to read
    // came from elsewhere.
    std::optional<uint32_t> listed_last_pid_;
    std::size_t emitted_ = 0;  // the tasks given to the sink in the pass under way
};

}  // namespace sys
