#pragma once
// The kernel task pass: as root, one BPF task iterator walks every task of the machine and hands
// over a fixed record per task, so the figures the process table needs cost no /proc text.
// Only the task reader uses it, as its fast path; whatever it cannot give (command lines, the
// resident size, the tasks it does not return) stays the /proc reader's job.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sys {

// One task with exactly what /proc shows for it at the moment it was read.
struct KernelTask {
    uint32_t tid = 0;
    uint32_t tgid = 0;
    uint32_t ppid = 0;         // stat's field 4: the real parent's tgid, 0 for pid 1 and kthreadd
    uint32_t euid = 0;         // the task's own effective uid (a thread may differ from its process)
    uint32_t num_threads = 0;  // the process's, main thread included
    char state = 0;            // stat's state letter
    std::string name;          // stat's comm field, bytes as the kernel gives them (not repaired)
    uint64_t utime = 0;        // ticks, the thread's own, as /proc/PID/task/TID/stat gives them
    uint64_t stime = 0;
    uint64_t starttime = 0;    // ticks after boot
    uint64_t vsize = 0;        // bytes; 0 for kernel threads
    uint64_t run_ns = 0;       // the thread's CPU time (schedstat's first field)
    // Leaders only (tid == tgid), 0 for the other threads: the whole process, as /proc/PID/stat
    // gives utime and stime and as the process's CPU clock (clock_gettime) gives its run time.
    uint64_t process_utime = 0;
    uint64_t process_stime = 0;
    uint64_t process_run_ns = 0;
    // Which address space the task runs in: equal for tasks sharing one, changed by exec, 0 for
    // none (kernel threads). An identity only, never an address to use. The resident size is not
    // here: read statm for it.
    uint64_t mm = 0;
    // When the kernel read it (CLOCK_MONOTONIC, ns, as the program read the clock beside the
    // task), for CPU shares over exact windows.
    int64_t read_at = 0;

    bool leads() const { return tid == tgid; }
};

class KernelTaskPass {
public:
    // The pass ready to read, or null when it cannot run here: built without it, not privileged
    // (root, or CAP_BPF with CAP_PERFMON), unprivileged BPF disabled, no kernel BTF, a verifier
    // refusal, or a pid or time namespace other than the machine's. Silent either way.
    // `walk_pages`: the walk's map has this many pages (the first says what the walk wrote)
    // instead of room for the machine's tasks, for tests of a walk that finds no room.
    static std::unique_ptr<KernelTaskPass> open(uint32_t walk_pages = 0);
    // Whether this build has the pass at all.
    static bool built();

    // Loading takes some 30 ms (libbpf reads the whole of the kernel's BTF) on a thread of its
    // own, so it can go on beside other start-up work: start() begins it, wait() gives what
    // open() would. Destroying an unfinished one waits for it.
    class Loading {
    public:
        static Loading start(uint32_t walk_pages = 0);
        Loading(Loading&& other) noexcept;
        Loading& operator=(Loading&& other) noexcept;
        ~Loading();
        std::unique_ptr<KernelTaskPass> wait();

        struct State;

    private:
        Loading() = default;
        std::unique_ptr<State> state_;
    };

    ~KernelTaskPass();
    KernelTaskPass(const KernelTaskPass&) = delete;
    KernelTaskPass& operator=(const KernelTaskPass&) = delete;

    // Every task the iterator returns, a process's leader first and its other threads right
    // behind it in ascending tid, processes in ascending pid. A process is there whole or not at
    // all: threads whose leader the iterator did not return are left out (read those through
    // /proc). False on any failure, and for every read after one: the caller goes to /proc.
    bool read(std::vector<KernelTask>& out);

    // Instructions the verifier went through when loading the iterator's program, and the walk's
    // (0 without the walk); 0 when the kernel does not say.
    uint32_t verified_instructions() const;
    uint32_t walk_verified_instructions() const;
    // Whether reads walk the task list (kernels from 6.7: the open-coded task iterator, which
    // takes no reference per task and copies no text) rather than run the iterator, which they
    // do from the first walk that finds no room in its map on. `use_walk(false)`: the iterator
    // alone, for tests that compare the two.
    bool walks() const;
    void use_walk(bool on);
    // Descriptors it holds between reads (a read opens one more for its time).
    std::size_t descriptors() const;

    // For the reader's fallback tests: reads after the next `reads` successful ones fail, as a
    // failure of the kernel's iterator would.
    void fail_after(std::size_t reads);

    struct Impl;

private:
    explicit KernelTaskPass(std::unique_ptr<Impl> impl);
    static std::unique_ptr<KernelTaskPass> open_here(uint32_t walk_pages);
    std::unique_ptr<Impl> impl_;
};

// The pass's byte stream turned into tasks; it may come in pieces that cut records anywhere.
// Apart from the pass so that the grouping and the sums are tested on made-up passes.
class TaskRecordParser {
public:
    TaskRecordParser(uint64_t ns_per_tick, uint64_t page_size);
    ~TaskRecordParser();
    TaskRecordParser(const TaskRecordParser&) = delete;
    TaskRecordParser& operator=(const TaskRecordParser&) = delete;

    // Starts a pass of about `expected` tasks onto `out`, which it empties.
    void begin(std::vector<KernelTask>& out, std::size_t expected = 0);
    // Takes the whole records at the front of `bytes` onto `out`, each at its own reading time
    // (`read_at` for a record that has none); returns the bytes they took.
    std::size_t take(std::string_view bytes, std::vector<KernelTask>& out, int64_t read_at = 0);
    // Ends the pass: each process's threads behind it, the processes' figures summed, the
    // threads whose leader did not come dropped.
    void finish(std::vector<KernelTask>& out);

private:
    // The order `finish` puts the pass in, into the scratch's `order`.
    void order_pass(const std::vector<KernelTask>& out);
    // Nanoseconds in whole ticks; at 100 ticks a second (nearly everywhere) by a constant, which
    // the compiler makes a multiplication: three of these a task.
    uint64_t ticks(uint64_t ns) const { return ns_per_tick_ == 10'000'000 ? ns / 10'000'000 : ns / ns_per_tick_; }

    struct Scratch;  // kept from pass to pass, so that a pass allocates nothing once warm
    std::unique_ptr<Scratch> scratch_;
    uint64_t ns_per_tick_;
    uint64_t page_size_;
};

// The pieces of a record turned into /proc's figures; pure, so that each rule is tested on its own.

// utime and stime as /proc shows them, in ns: the kernel splits the precise run time in the ratio
// of the tick counts and never lets either go below what it showed last (`prev_*`).
struct CpuSplit {
    uint64_t utime = 0;
    uint64_t stime = 0;
};
CpuSplit adjust_cputime(uint64_t run_ns, uint64_t utime, uint64_t stime, uint64_t prev_utime, uint64_t prev_stime);

// stat's letter for the scheduler's state bits and the exit state.
char task_state_letter(uint32_t state, uint32_t exit_state);

// The name stat shows for a task: comm, or for a kernel thread its full name, and for a
// workqueue worker its last work description behind '+' (running it) or '-'.
struct KernelThreadName {
    std::string_view comm;
    std::string_view full_name;  // empty when comm holds the whole name
    std::string_view desc;
    uint32_t flags = 0;          // the task's PF_* flags
    bool attached = false;       // the worker has a pool
    bool busy = false;           // the worker runs a work item now
};
std::string task_name(const KernelThreadName& parts);

}  // namespace sys
