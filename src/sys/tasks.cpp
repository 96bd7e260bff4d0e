#include "sys/tasks.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <system_error>
#include <thread>
#include <utility>

#include "base/path.hpp"
#include "base/utf8.hpp"
#include "base/number.hpp"
#include "sys/file.hpp"
#include "sys/text.hpp"

namespace sys {
namespace {

// Descriptors left for everything else the program opens: the terminal, the identity reads, an
// nvidia-smi run's pipes, mounts, sysfs, the host name.
constexpr std::size_t RESERVED_FDS = 64;
// When opening fails for want of descriptors, this many of the kept ones are given back.
constexpr std::size_t EMFILE_SLACK = 64;
// The open-file table is never grown past this, whatever the limit says.
constexpr std::size_t FD_TABLE_MAX = 1u << 20;
constexpr std::size_t STAT_BUFFER = 4096;
constexpr std::size_t DIRENT_BUFFER = std::size_t{16} * 1024;

struct LinuxDirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

// "<pid>/<tail>" into a fixed buffer, without allocating.
struct RelPath {
    char text[64];
    RelPath(uint32_t pid, const char* tail) { build(pid, 0, tail); }
    RelPath(uint32_t pid, uint32_t tid, const char* tail) { build(pid, tid, tail); }

private:
    void build(uint32_t pid, uint32_t tid, const char* tail) {
        char* p = base::write_decimal(text, pid);
        if (tid != 0) {
            std::memcpy(p, "/task/", 6);  // NOLINT(bugprone-not-null-terminated-result): the tail ends it
            p = base::write_decimal(p + 6, tid);
        }
        *p++ = '/';
        std::size_t n = std::strlen(tail);
        std::memcpy(p, tail, n + 1);
    }
};

std::optional<uint32_t> numeric_name(const char* name) {
    std::string_view s(name);
    auto v = base::parse_u64(s);
    if (!v || *v == 0 || *v > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(*v);
}

ssize_t read_retry(int fd, char* buf, std::size_t size, bool positional) {
    for (;;) {
        ssize_t n = positional ? ::pread(fd, buf, size, 0) : ::read(fd, buf, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// The kernel's CPU clock of a whole process: one system call, no descriptor, no permission
// needed, and it moves whenever any of the process's threads runs.
std::optional<uint64_t> process_cpu_ns(uint32_t pid) {
    constexpr clockid_t CPUCLOCK_SCHED = 2;
    const auto id = static_cast<clockid_t>((~static_cast<clockid_t>(pid)) * 8 | CPUCLOCK_SCHED);
    timespec ts{};
    if (::clock_gettime(id, &ts) != 0) return std::nullopt;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

std::size_t default_budget() {
    struct rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return TaskReader::KEPT_DESCRIPTORS_MAX;
    auto cur = static_cast<std::size_t>(limit.rlim_cur);
    return cur > RESERVED_FDS ? std::min(cur - RESERVED_FDS, TaskReader::KEPT_DESCRIPTORS_MAX) : 0;
}

}  // namespace

TaskReader::TaskReader(TaskReaderOptions options) : root_(std::move(options.root)) {
    proc_fd_ = ::open(base::join_path(root_, "proc").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    long tck = options.clk_tck ? static_cast<long>(options.clk_tck) : ::sysconf(_SC_CLK_TCK);
    clk_tck_ = tck > 0 ? static_cast<uint64_t>(tck) : 100;
    long page = options.page_size ? static_cast<long>(options.page_size) : ::sysconf(_SC_PAGESIZE);
    page_size_ = page > 0 ? static_cast<uint64_t>(page) : 4096;
    run_clock_ = std::move(options.run_clock);
    if (!run_clock_ && (root_.empty() || root_ == "/")) run_clock_ = process_cpu_ns;
    parallel_min_ = options.parallel_min_processes;
    parallel_passes_left_ = options.parallel_passes;
    std::size_t workers = options.workers;
    if (workers == 0) workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, MAX_WORKERS);
    shards_.resize(workers);
    budget_ = options.fd_budget ? *options.fd_budget : default_budget();
    for (Shard& sh : shards_) {
        sh.stat_buf.resize(STAT_BUFFER);
        sh.dirent_buf.resize(DIRENT_BUFFER);
    }
}

TaskReader::~TaskReader() { close_all(); }

TaskReader::TaskReader(TaskReader&& other) noexcept { *this = std::move(other); }

TaskReader& TaskReader::operator=(TaskReader&& other) noexcept {
    if (this == &other) return *this;
    close_all();
    root_ = std::move(other.root_);
    proc_fd_ = std::exchange(other.proc_fd_, -1);
    clk_tck_ = other.clk_tck_;
    page_size_ = other.page_size_;
    generation_ = other.generation_;
    parallel_min_ = other.parallel_min_;
    parallel_passes_left_ = other.parallel_passes_left_;
    table_reserved_ = other.table_reserved_;
    previous_ = other.previous_;
    run_clock_ = std::move(other.run_clock_);
    shards_ = std::move(other.shards_);
    other.shards_.clear();
    kept_ = other.kept_.exchange(0);
    budget_ = other.budget_.load();
    entries_ = std::move(other.entries_);
    pids_ = std::move(other.pids_);
    return *this;
}

std::size_t TaskReader::kept_descriptors() const { return kept_; }

void TaskReader::close_all() {
    for (Shard& sh : shards_) {
        for (auto& [id, slot] : sh.slots) release(slot);
        sh.slots.clear();
    }
    if (proc_fd_ >= 0) ::close(proc_fd_);
    proc_fd_ = -1;
}

void TaskReader::release(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
        --kept_;
    }
}

void TaskReader::release(Slot& slot) {
    release(slot.clock);
    release(slot.statm_fd);
    if (slot.process)
        for (ThreadSlot& t : slot.process->threads) release(t.clock);
}

bool TaskReader::list_numeric(Shard& sh, int dir_fd, std::vector<uint32_t>& out) {
    out.clear();
    for (;;) {
        long n = ::getdents64(dir_fd, sh.dirent_buf.data(), sh.dirent_buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        for (long pos = 0; pos < n;) {
            auto* d = reinterpret_cast<LinuxDirent64*>(sh.dirent_buf.data() + pos);
            pos += d->d_reclen;
            if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
            if (auto id = numeric_name(d->d_name)) out.push_back(*id);
        }
    }
}

std::optional<std::string_view> TaskReader::read_record(Shard& sh, const char* rel, int& fd, bool keep) {
    char* buf = sh.stat_buf.data();
    // A kept descriptor is bound to the task it was opened for: once that task has ended the
    // read answers ESRCH or nothing, so a reused id is never mistaken for the old task.
    if (fd >= 0) {
        ssize_t n = read_retry(fd, buf, STAT_BUFFER - 1, true);
        if (n > 0) {
            if (kept_ > budget_) release(fd);
            return std::string_view(buf, static_cast<std::size_t>(n));
        }
        release(fd);
    }
    int opened = ::openat(proc_fd_, rel, O_RDONLY | O_CLOEXEC);
    if (opened < 0) {
        if (errno == EMFILE || errno == ENFILE) {
            const std::size_t kept = kept_;
            budget_ = kept > EMFILE_SLACK ? kept - EMFILE_SLACK : 0;
        }
        return std::nullopt;
    }
    ssize_t n = read_retry(opened, buf, STAT_BUFFER - 1, false);
    if (n > 0 && keep && kept_ < budget_) {
        fd = opened;
        ++kept_;
    } else {
        ::close(opened);
    }
    if (n <= 0) return std::nullopt;
    return std::string_view(buf, static_cast<std::size_t>(n));
}

std::optional<StatLine> TaskReader::read_stat(Shard& sh, uint32_t id, const char* rel, TaskClock& clock, bool keep) {
    const bool was_kept = clock.fd >= 0;
    auto text = read_record(sh, rel, clock.fd, keep);
    if (!text) return std::nullopt;
    auto line = parse_stat(*text);
    if (line && line->pid == id && (!was_kept || clock.fd < 0 || line->starttime == clock.starttime)) return line;
    if (was_kept && clock.fd >= 0) {
        // The kept descriptor answered for another task: read the path afresh.
        release(clock);
        text = read_record(sh, rel, clock.fd, keep);
        if (text) line = parse_stat(*text);
        if (text && line && line->pid == id) return line;
    }
    release(clock);
    return std::nullopt;
}

std::optional<uint64_t> TaskReader::read_resident(Shard& sh, uint32_t pid, Slot& slot) {
    auto text = read_record(sh, RelPath(pid, "statm").text, slot.statm_fd, true);
    if (!text) return std::nullopt;
    auto line = parse_statm(*text);
    if (!line) return std::nullopt;
    return line->resident;
}

bool TaskReader::read_identity(Shard& sh, uint32_t pid, Slot& slot, std::string_view comm) {
    // Both files through one directory descriptor, so they belong to one and the same process
    // even if the pid is reused meanwhile.
    int dir = ::openat(proc_fd_, RelPath(pid, "").text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    auto identity = std::make_shared<ProcessIdentity>();
    bool ok = read_file_at(dir, "status", sh.file_buf);
    if (ok) {
        // A pid in the listing that now names a thread of another process is not a process: the
        // thread is listed with its own process.
        auto tgid = parse_status_number(sh.file_buf, "Tgid");
        ok = !tgid || *tgid == pid;
    }
    if (ok) {
        identity->uid = parse_status_uid(sh.file_buf);
        ok = read_file_at(dir, "cmdline", sh.file_buf);
        if (ok) {
            if (auto joined = join_cmdline(sh.file_buf))
                identity->command = std::make_shared<const std::string>(std::move(*joined));
        }
    }
    ::close(dir);
    if (!ok) return false;
    slot.process->identity = std::move(identity);
    slot.process->identity_comm.assign(comm);
    return true;
}

bool TaskReader::fill_entry(TaskEntry& entry, const StatLine& stat, TaskClock& clock, uint64_t uptime_secs,
                            double elapsed) {
    uint64_t ticks = stat.utime + stat.stime;
    const bool known = clock.has_ticks && clock.starttime == stat.starttime;
    if (!known) {
        clock.starttime = stat.starttime;
        clock.has_ticks = false;
    }
    float cpu = 0.0f;
    if (clock.has_ticks && elapsed > 0.0 && ticks > clock.ticks) {
        double pct = static_cast<double>(ticks - clock.ticks) / static_cast<double>(clk_tck_) / elapsed * 100.0;
        if (std::isfinite(pct)) cpu = static_cast<float>(pct);
    }
    clock.ticks = ticks;
    clock.has_ticks = true;

    entry.ppid = static_cast<uint32_t>(stat.ppid);
    base::sanitize_utf8_into(entry.name, stat.comm, base::Utf8Repair::MaximalRun);
    entry.state = stat.state;
    entry.ticks = ticks;
    entry.starttime = stat.starttime;
    entry.vsize = stat.vsize;
    entry.rss_bytes = stat.rss * page_size_;
    entry.num_threads = stat.num_threads;
    entry.cpu = cpu;
    uint64_t started = stat.starttime / clk_tck_;
    entry.run_time = uptime_secs > started ? uptime_secs - started : 0;
    return known;
}

void TaskReader::share_process_fields(TaskEntry& thread, const TaskEntry& process) const {
    // Threads share their process's memory, parent, owner and arguments.
    thread.ppid = process.ppid;
    thread.vsize = process.vsize;
    thread.rss_bytes = process.rss_bytes;
    thread.identity = process.identity;
}

bool TaskReader::read_thread(Shard& sh, uint32_t pid, ThreadSlot& thread, const TaskEntry& process,
                             uint64_t uptime_secs, double elapsed) {
    thread.read_ok = false;
    // A descriptor pays only for a thread read pass after pass (one of a busy process).
    const auto pass = static_cast<uint32_t>(generation_);
    const bool keep = thread.read_pass != 0 && thread.read_pass + 1 == pass;
    auto stat = read_stat(sh, thread.tid, RelPath(pid, thread.tid, "stat").text, thread.clock, keep);
    if (!stat) return false;
    TaskEntry& t = sh.staging.emplace_back();
    t.pid = thread.tid;
    t.is_thread = true;
    fill_entry(t, *stat, thread.clock, uptime_secs, elapsed);
    share_process_fields(t, process);
    thread.state = t.state;
    if (t.name == process.name) {
        thread.own_name.reset();
    } else if (thread.own_name) {
        *thread.own_name = t.name;
    } else {
        thread.own_name = std::make_unique<std::string>(t.name);
    }
    thread.read_pass = pass;
    thread.read_ok = true;
    return true;
}

void TaskReader::show_thread(Shard& sh, const ThreadSlot& thread, const TaskEntry& process, uint64_t uptime_secs) {
    // Nothing of the process ran since the thread was read, so its last reading still holds and it
    // used no CPU meanwhile.
    TaskEntry& t = sh.staging.emplace_back();
    t.pid = thread.tid;
    t.is_thread = true;
    t.name = thread.own_name ? *thread.own_name : process.name;
    t.state = thread.state;
    t.ticks = thread.clock.ticks;
    t.starttime = thread.clock.starttime;
    t.num_threads = process.num_threads;
    uint64_t started = thread.clock.starttime / clk_tck_;
    t.run_time = uptime_secs > started ? uptime_secs - started : 0;
    share_process_fields(t, process);
}

bool TaskReader::read_threads(Shard& sh, uint32_t pid, ProcessState& ps, std::size_t index, bool ran,
                              uint64_t uptime_secs, double elapsed) {
    // A copy: the staging list grows under the threads' reading.
    const TaskEntry process = sh.staging[index];
    auto due = [&](const ThreadSlot& t) { return ran || (generation_ + t.tid) % THREAD_ROUND == 0; };
    // When the count is unchanged and every thread known from last time still answers, the set
    // is the same and the task directory need not be listed again.
    const bool tried_known = !ps.threads.empty() && ps.threads.size() + 1 == process.num_threads;
    bool complete = tried_known;
    if (tried_known) {
        for (ThreadSlot& t : ps.threads) {
            if (due(t)) {
                complete &= read_thread(sh, pid, t, process, uptime_secs, elapsed);
            } else {
                release(t.clock);  // read rarely: not worth a kept descriptor
                show_thread(sh, t, process, uptime_secs);
                t.read_ok = true;
            }
        }
    }
    if (complete) return true;

    int task_dir = ::openat(proc_fd_, RelPath(pid, "task").text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool listed = task_dir >= 0 && list_numeric(sh, task_dir, sh.tids);
    if (task_dir >= 0) ::close(task_dir);
    if (!listed) return false;
    // What was staged for the known threads is made again in the listing's order. Both are in
    // ascending thread id, so one cursor finds each.
    const auto threads_at = sh.staging.begin() + static_cast<std::ptrdiff_t>(index + 1);
    std::vector<TaskEntry> known_entries;
    if (tried_known) known_entries.assign(std::make_move_iterator(threads_at), std::make_move_iterator(sh.staging.end()));
    sh.staging.erase(threads_at, sh.staging.end());
    auto known = known_entries.begin();
    std::sort(sh.tids.begin(), sh.tids.end());
    std::vector<ThreadSlot>& next = sh.next_threads;
    next.clear();
    for (uint32_t tid : sh.tids) {
        if (tid == pid) continue;
        auto old = std::lower_bound(ps.threads.begin(), ps.threads.end(), tid,
                                    [](const ThreadSlot& t, uint32_t id) { return t.tid < id; });
        ThreadSlot thread{.tid = tid};
        bool ok;
        if (old != ps.threads.end() && old->tid == tid) {
            thread = std::move(*old);
            old->clock.fd = -1;  // the descriptor goes with it
            while (known != known_entries.end() && known->pid < tid) ++known;
            if (tried_known && thread.read_ok && known != known_entries.end() && known->pid == tid) {
                sh.staging.push_back(std::move(*known));
                ok = true;
            } else {
                ok = read_thread(sh, pid, thread, process, uptime_secs, elapsed);
            }
        } else {
            ok = read_thread(sh, pid, thread, process, uptime_secs, elapsed);
        }
        if (ok) {
            next.push_back(std::move(thread));
        } else {
            release(thread.clock);
        }
    }
    for (ThreadSlot& t : ps.threads) release(t.clock);  // the threads that ended
    ps.threads.swap(next);
    return true;
}

void TaskReader::read_process(Shard& sh, uint32_t pid, uint64_t uptime_secs, double elapsed) {
    std::vector<TaskEntry>& out = sh.staging;
    Slot& slot = sh.slots[pid];
    // The run clock is taken before anything is read, so a run after it shows at the next pass.
    std::optional<uint64_t> run_ns = run_clock_ ? run_clock_(pid) : std::nullopt;
    auto stat = read_stat(sh, pid, RelPath(pid, "stat").text, slot.clock, true);
    if (!stat) return;
    const std::size_t index = out.size();
    auto drop = [&] {
        // The process ended while it was being read, or is not one: none of it goes into this pass.
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(index), out.end());
        slot.generation = 0;
    };
    out.emplace_back().pid = pid;
    slot.generation = generation_;
    if (!fill_entry(out[index], *stat, slot.clock, uptime_secs, elapsed) && slot.process) {
        // A new process under a known pid: nothing known of the old one applies to it.
        for (ThreadSlot& t : slot.process->threads) release(t.clock);
        release(slot.statm_fd);
        slot.process.reset();
    }
    const bool fresh = !slot.process;
    if (fresh) slot.process = std::make_unique<ProcessState>();
    ProcessState& ps = *slot.process;
    // A process can rewrite its arguments, exec an image of the same name or change its owner
    // only by running; a new name means an exec; a zombie has no arguments left.
    const bool ran = fresh || !run_ns || !ps.run_ns || *run_ns != *ps.run_ns;
    const bool zombie_with_args = stat->state == 'Z' && ps.identity && ps.identity->command;
    if (ran || !ps.identity || ps.identity_comm != stat->comm || zombie_with_args) {
        if (!read_identity(sh, pid, slot, stat->comm)) return drop();
    }
    const bool changed = ran || ps.num_threads != stat->num_threads || ps.state != stat->state;
    // Last of the process's own records: the stat text, and with it the comm, is overwritten here.
    if (auto resident = read_resident(sh, pid, slot)) out[index].rss_bytes = *resident * page_size_;
    ps.run_ns = run_ns;
    ps.num_threads = stat->num_threads;
    ps.state = stat->state;
    out[index].identity = ps.identity;
    if (stat->num_threads <= 1) {
        for (ThreadSlot& t : ps.threads) release(t.clock);
        ps.threads.clear();
        return;
    }
    if (!read_threads(sh, pid, ps, index, changed, uptime_secs, elapsed)) return drop();
    out[index].other_threads = out.size() - index - 1;
}

void TaskReader::sweep(Shard& sh) {
    for (auto it = sh.slots.begin(); it != sh.slots.end();) {
        if (it->second.generation != generation_) {
            release(it->second);
            it = sh.slots.erase(it);
        } else {
            ++it;
        }
    }
}

void TaskReader::reserve_descriptor_table() {
    // The kernel grows a process's descriptor table by doubling, and while threads share it each
    // growth waits for an RCU grace period: opening thousands of stat files from several workers
    // then takes longer than from one. Growing it once up front, alone, costs a single dup.
    if (table_reserved_) return;
    table_reserved_ = true;
    std::size_t want = RESERVED_FDS + budget_;
    struct rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        want = std::min<std::size_t>(want, static_cast<std::size_t>(limit.rlim_cur) - 1);
    want = std::min(want, FD_TABLE_MAX);
    int fd = ::fcntl(proc_fd_, F_DUPFD_CLOEXEC, static_cast<int>(want));
    if (fd >= 0) ::close(fd);
}

// Hands on what read_process left in the staging list: one process, its threads behind it.
void TaskReader::emit(Shard& sh, const Sink& sink) {
    for (const TaskEntry& e : sh.staging) sink(e);
    sh.staging.clear();
}

void TaskReader::read_shard(Shard& sh, uint64_t uptime_secs, double elapsed, const Sink& sink, std::mutex& lock) {
    for (uint32_t pid : sh.pids) {
        read_process(sh, pid, uptime_secs, elapsed);
        if (sh.staging.empty()) continue;
        std::lock_guard<std::mutex> hold(lock);
        emit(sh, sink);
    }
    sweep(sh);
}

const std::vector<TaskEntry>& TaskReader::read(uint64_t uptime_secs, std::chrono::steady_clock::time_point now) {
    entries_.clear();
    read_each(uptime_secs, now, [this](const TaskEntry& e) { entries_.push_back(e); });
    return entries_;
}

void TaskReader::read_each(uint64_t uptime_secs, std::chrono::steady_clock::time_point now, const Sink& sink) {
    ++generation_;
    double elapsed = 0.0;
    if (previous_ && now > *previous_) elapsed = std::chrono::duration<double>(now - *previous_).count();
    previous_ = now;
    if (proc_fd_ < 0 || shards_.empty()) return;
    if (::lseek(proc_fd_, 0, SEEK_SET) != 0 || !list_numeric(shards_[0], proc_fd_, pids_)) pids_.clear();

    for (Shard& sh : shards_) sh.pids.clear();
    for (uint32_t pid : pids_) shards_[pid % shards_.size()].pids.push_back(pid);

    // Reading /proc is almost all kernel time spent per file, so on a busy machine the start-up
    // passes spread over a few threads and the first frame comes sooner.
    if (shards_.size() > 1 && pids_.size() >= parallel_min_ && parallel_passes_left_ > 0) {
        --parallel_passes_left_;
        reserve_descriptor_table();
        read_shards_in_parallel(uptime_secs, elapsed, sink);
        return;
    }
    // One thread, in the listing's order: reading pids in ascending order is measurably cheaper
    // for the kernel than striding through the shards.
    for (uint32_t pid : pids_) {
        Shard& sh = shards_[pid % shards_.size()];
        read_process(sh, pid, uptime_secs, elapsed);
        emit(sh, sink);
    }
    for (Shard& sh : shards_) sweep(sh);
}

void TaskReader::read_shards_in_parallel(uint64_t uptime_secs, double elapsed, const Sink& sink) {
    std::mutex lock;
    std::exception_ptr failure;
    auto run = [&](std::size_t i) {
        try {
            read_shard(shards_[i], uptime_secs, elapsed, sink, lock);
        } catch (...) {
            std::lock_guard<std::mutex> hold(lock);
            if (!failure) failure = std::current_exception();
        }
    };
    std::vector<std::thread> workers;
    {
        // Every started worker is joined before anything leaves this scope, exceptions included.
        struct JoinAll {
            std::vector<std::thread>& threads;
            ~JoinAll() {
                for (std::thread& t : threads)
                    if (t.joinable()) t.join();
            }
        } join_all{workers};
        try {
            workers.reserve(shards_.size() - 1);
            for (std::size_t i = 1; i < shards_.size(); ++i) workers.emplace_back(run, i);
        } catch (const std::exception&) {
            // No thread (or no memory for one) to be had: the rest is read here.
        }
        run(0);
        for (std::size_t i = workers.size() + 1; i < shards_.size(); ++i) run(i);
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace sys
