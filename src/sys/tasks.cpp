#include "sys/tasks.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>
#include <utility>

#include "base/number.hpp"
#include "base/path.hpp"
#include "base/utf8.hpp"
#include "sys/file.hpp"
#include "sys/task_reading.hpp"

namespace sys {
namespace {

// The kernel's CPU clock of a whole process: one system call, no descriptor, no permission
// needed, and it moves whenever any of the process's threads runs.
std::optional<uint64_t> process_cpu_ns(uint32_t pid) {
    constexpr clockid_t CPUCLOCK_SCHED = 2;
    const auto id = static_cast<clockid_t>((~static_cast<clockid_t>(pid)) * 8 | CPUCLOCK_SCHED);
    timespec ts{};
    if (::clock_gettime(id, &ts) != 0) return std::nullopt;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Whether the /proc open at `proc_fd` is that of the caller's pid namespace: its "self" names
// the caller by the pid the caller knows itself by.
bool names_self(int proc_fd) {
    char link[32];
    const ssize_t n = ::readlinkat(proc_fd, "self", link, sizeof(link));
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof(link)) return false;
    auto pid = base::parse_u64(std::string_view(link, static_cast<std::size_t>(n)));
    return pid && *pid == static_cast<uint64_t>(::getpid());
}

// The descriptors that may be kept, all told.
std::size_t default_budget() {
    constexpr std::size_t most = TaskReader::KEPT_DESCRIPTORS_MAX + TaskReader::ARGUMENT_DESCRIPTORS_MAX;
    struct rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return most;
    auto cur = static_cast<std::size_t>(limit.rlim_cur);
    return cur > RESERVED_FDS ? std::min(cur - RESERVED_FDS, most) : 0;
}

}  // namespace

int64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

float share_of_cpu(uint64_t ns, int64_t window_ns) {
    if (window_ns <= 0) return 0.0f;
    double pct = static_cast<double>(ns) / static_cast<double>(window_ns) * 100.0;
    return std::isfinite(pct) ? static_cast<float>(pct) : 0.0f;
}

TaskReader::TaskReader(TaskReaderOptions options) : root_(std::move(options.root)) {
    proc_fd_ = ::open(base::join_path(root_, "proc").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    live_ = is_live_root(root_);
    own_pid_namespace_ = live_ && proc_fd_ >= 0 && names_self(proc_fd_);
    long tck = options.clk_tck ? static_cast<long>(options.clk_tck) : ::sysconf(_SC_CLK_TCK);
    clk_tck_ = tck > 0 ? static_cast<uint64_t>(tck) : 100;
    long page = options.page_size ? static_cast<long>(options.page_size) : ::sysconf(_SC_PAGESIZE);
    page_size_ = page > 0 ? static_cast<uint64_t>(page) : 4096;
    const bool kernel_clock = !options.run_clock && live_;
    run_clock_ = std::move(options.run_clock);
    if (kernel_clock) run_clock_ = process_cpu_ns;
    cpu_from_run_time_ = options.cpu_from_run_time.value_or(kernel_clock);
    parallel_min_ = options.parallel_min_processes;
    parallel_passes_left_ = options.parallel_passes;
    std::size_t workers = options.workers;
    if (workers == 0) workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, MAX_WORKERS);
    shards_.resize(workers);
    const std::size_t descriptors = options.fd_budget ? *options.fd_budget : default_budget();
    budget_->limit = std::min(descriptors, KEPT_DESCRIPTORS_MAX);
    argument_budget_->limit = std::min(descriptors - budget_->limit, ARGUMENT_DESCRIPTORS_MAX);
    scratch_ = std::make_unique<Scratch>(DIRENT_BUFFER);
    // The kernel pass stands in for the run clock, so a caller's own clock means /proc.
    const char* source = std::getenv("GRAVLEN_TASK_SOURCE");
    const bool forced_proc = source && std::string_view(source) == "proc";
    if (live_ && kernel_clock && options.kernel_pass.value_or(!forced_proc)) {
        // It loads while the caller goes on; the first pass waits for it.
        kernel_loading_ = KernelTaskPass::Loading::start();
        kernel_fail_after_ = options.kernel_pass_reads;
    }
}

void TaskReader::settle_kernel_pass() {
    if (!kernel_loading_) return;
    kernel_ = kernel_loading_->wait();
    kernel_loading_.reset();
    if (kernel_ && kernel_fail_after_) kernel_->fail_after(*kernel_fail_after_);
}

bool TaskReader::kernel_pass_active() {
    settle_kernel_pass();
    return kernel_ != nullptr;
}

TaskReader::~TaskReader() { close_all(); }

TaskReader::TaskReader(TaskReader&& other) noexcept { *this = std::move(other); }

TaskReader& TaskReader::operator=(TaskReader&& other) noexcept {
    if (this == &other) return *this;
    close_all();
    root_ = std::move(other.root_);
    proc_fd_ = std::exchange(other.proc_fd_, -1);
    live_ = other.live_;
    cpu_from_run_time_ = other.cpu_from_run_time_;
    clk_tck_ = other.clk_tck_;
    page_size_ = other.page_size_;
    generation_ = other.generation_;
    watched_ = other.watched_;
    parallel_min_ = other.parallel_min_;
    parallel_passes_left_ = other.parallel_passes_left_;
    table_reserved_ = other.table_reserved_;
    previous_ = other.previous_;
    run_clock_ = std::move(other.run_clock_);
    // The kept descriptors point at the budget, which moves with them.
    shards_ = std::move(other.shards_);
    other.shards_.clear();
    budget_ = std::move(other.budget_);
    other.budget_ = std::make_unique<FdBudget>();
    argument_budget_ = std::move(other.argument_budget_);
    other.argument_budget_ = std::make_unique<FdBudget>();
    entries_ = std::move(other.entries_);
    scratch_ = std::move(other.scratch_);
    pids_ = std::move(other.pids_);
    kernel_loading_ = std::move(other.kernel_loading_);
    other.kernel_loading_.reset();
    kernel_fail_after_ = other.kernel_fail_after_;
    kernel_ = std::move(other.kernel_);
    kernel_tasks_ = std::move(other.kernel_tasks_);
    kernel_ready_ = other.kernel_ready_;
    unreturned_ = std::move(other.unreturned_);
    unreturned_tasks_ = other.unreturned_tasks_;
    unreturned_known_ = other.unreturned_known_;
    loadavg_fd_ = std::move(other.loadavg_fd_);
    own_pid_namespace_ = other.own_pid_namespace_;
    listed_last_pid_ = other.listed_last_pid_;
    emitted_ = other.emitted_;
    return *this;
}

std::size_t TaskReader::kept_descriptors() const {
    return budget_->kept + argument_budget_->kept + (kernel_ ? kernel_->descriptors() : 0) +
           (loadavg_fd_.valid() ? 1 : 0);
}

void TaskReader::close_all() {
    shards_.clear();  // every kept descriptor closes with its slot
    if (proc_fd_ >= 0) ::close(proc_fd_);
    proc_fd_ = -1;
}

std::optional<StatLine> TaskReader::read_stat(Shard& sh, uint32_t id, const char* rel, TaskClock& clock, Keep keep) {
    const bool was_kept = clock.stat.valid();
    auto text = sh.scratch->records.read(proc_fd_, rel, clock.stat, keep, *budget_);
    if (!text) return std::nullopt;
    auto line = parse_stat(*text);
    if (line && line->pid == id && (!was_kept || !clock.stat.valid() || line->starttime == clock.starttime)) return line;
    if (was_kept && clock.stat.valid()) {
        // The kept descriptor answered for another task: read the path afresh.
        clock.stat.reset();
        text = sh.scratch->records.read(proc_fd_, rel, clock.stat, keep, *budget_);
        if (text) line = parse_stat(*text);
        if (text && line && line->pid == id) return line;
    }
    clock.stat.reset();
    return std::nullopt;
}

std::optional<uint64_t> TaskReader::read_resident(Shard& sh, uint32_t pid, Slot& slot, Keep keep) {
    auto text = sh.scratch->records.read(proc_fd_, RelPath(pid, "statm").text, slot.statm, keep, *budget_);
    if (!text) return std::nullopt;
    auto line = parse_statm(*text);
    if (!line) return std::nullopt;
    return line->resident;
}

TaskReader::RunReading TaskReader::read_run_clock(uint32_t pid) const {
    if (!run_clock_) return RunReading{};
    return read_paired(run_pairing_max_, [&] { return run_clock_(pid); });
}

bool TaskReader::is_watched(uint32_t pid, const ProcessState* ps) const {
    if (watched_ == 0) return false;
    if (watched_ == pid) return true;
    if (!ps) return false;
    auto it = std::lower_bound(ps->threads.begin(), ps->threads.end(), watched_,
                               [](const ThreadSlot& t, uint32_t id) { return t.tid < id; });
    return it != ps->threads.end() && it->tid == watched_;
}

bool TaskReader::read_identity(Shard& sh, uint32_t pid, Slot& slot, std::string_view comm) {
    // Both files through one directory descriptor, so they belong to one and the same process
    // even if the pid is reused meanwhile.
    base::UniqueFd dir(::openat(proc_fd_, RelPath(pid, "").text, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid() || !read_file_at(dir.get(), "status", sh.scratch->file_buf)) return false;
    // A pid in the listing that now names a thread of another process is not a process: the
    // thread is listed with its own process.
    auto tgid = parse_status_number(sh.scratch->file_buf, "Tgid");
    if (tgid && *tgid != pid) return false;
    auto identity = std::make_shared<ProcessIdentity>();
    identity->uid = parse_status_euid(sh.scratch->file_buf);
    if (!read_file_at(dir.get(), "cmdline", sh.scratch->file_buf)) return false;
    if (auto joined = join_cmdline(sh.scratch->file_buf)) {
        identity->command = std::make_shared<const std::string>(std::move(*joined));
    }
    slot.process->identity = std::move(identity);
    slot.process->identity_comm.assign(comm);
    return true;
}

void update_identity(std::shared_ptr<const ProcessIdentity>& identity, std::optional<uint32_t> uid,
                     std::string_view cmdline) {
    auto joined = join_cmdline(cmdline);
    const std::string* now = identity ? identity->command.get() : nullptr;
    const bool same_command = (!joined && !now) || (joined && now && *joined == *now);
    if (identity && same_command && identity->uid == uid) return;
    auto next = std::make_shared<ProcessIdentity>();
    next->uid = uid;
    if (same_command && identity) {
        next->command = identity->command;
    } else if (joined) {
        next->command = std::make_shared<const std::string>(std::move(*joined));
    }
    identity = std::move(next);
}

bool TaskReader::read_arguments(Shard& sh, uint32_t pid, Slot& slot, Keep keep) {
    Scratch& scratch = *sh.scratch;
    return scratch.records.read_all(proc_fd_, RelPath(pid, "cmdline").text, slot.cmdline, keep, *argument_budget_,
                                    scratch.file_buf);
}

bool TaskReader::refresh_command(Shard& sh, uint32_t pid, Slot& slot, Keep keep) {
    ProcessState& ps = *slot.process;
    if (!read_arguments(sh, pid, slot, keep)) return false;
    update_identity(ps.identity, ps.identity ? ps.identity->uid : std::nullopt, sh.scratch->file_buf);
    return true;
}

bool TaskReader::reread_identity(Shard& sh, uint32_t pid, Slot& slot, std::string_view comm, const Pass& pass) {
    ProcessState& ps = *slot.process;
    // /proc/PID is owned by the process's effective uid: one fstatat instead of the whole status.
    struct stat st{};
    if (::fstatat(proc_fd_, RelPath(pid, "").text, &st, 0) != 0) return false;
    const Keep keep = ran_before(ps, pass) ? Keep::EveryPass : Keep::No;
    if (!read_arguments(sh, pid, slot, keep)) return false;
    update_identity(ps.identity, st.st_uid, sh.scratch->file_buf);
    ps.identity_comm.assign(comm);
    return true;
}


uint64_t TaskReader::run_time(uint64_t starttime, const Pass& pass) const {
    uint64_t started = starttime / clk_tck_;
    return pass.uptime_secs > started ? pass.uptime_secs - started : 0;
}

bool TaskReader::fill_entry(TaskEntry& entry, const StatLine& stat, TaskClock& clock, const Pass& pass) {
    uint64_t ticks = stat.utime + stat.stime;
    const bool known = clock.has_ticks && clock.starttime == stat.starttime;
    if (!known) {
        clock.starttime = stat.starttime;
        clock.has_ticks = false;
    }
    float cpu = 0.0f;
    if (clock.has_ticks && pass.elapsed > 0.0 && ticks > clock.ticks) {
        double pct = static_cast<double>(ticks - clock.ticks) / static_cast<double>(clk_tck_) / pass.elapsed * 100.0;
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
    entry.run_time = run_time(stat.starttime, pass);
    return known;
}

void TaskReader::show_idle_process(Shard& sh, uint32_t pid, Slot& slot, const Pass& pass, const RunReading& run) {
    // No thread of it ran since its last reading: that reading still holds, and it used no CPU.
    ProcessState& ps = *slot.process;
    ProcessPass proc{.window_start = ps.run_at, .mode = ThreadMode::Idle};
    ps.run_at = run.at;
    TaskEntry& e = proc.entry;
    e.pid = pid;
    e.ppid = ps.ppid;
    e.name = ps.name;
    e.state = ps.state;
    e.ticks = slot.clock.ticks;
    e.starttime = slot.clock.starttime;
    e.vsize = ps.vsize;
    e.rss_bytes = ps.rss_bytes;
    e.num_threads = ps.num_threads;
    e.run_time = run_time(slot.clock.starttime, pass);
    e.identity = ps.identity;
    e.uid = ps.identity->uid;
    const std::size_t index = sh.scratch->staging.size();
    sh.scratch->staging.push_back(e);
    if (ps.num_threads <= 1) return;
    if (!read_threads(sh, pid, ps, index, proc, pass)) {
        // It ended after all, or ran since its clock was read: the next pass reads it afresh.
        sh.scratch->staging.resize(index);
        slot.generation = 0;
        return;
    }
    sh.scratch->staging[index].other_threads = sh.scratch->staging.size() - index - 1;
}

bool TaskReader::read_owner_and_arguments(Shard& sh, uint32_t pid, Slot& slot, const StatLine& stat, bool fresh,
                                          bool ran, const Pass& pass) {
    ProcessState& ps = *slot.process;
    // A process can rewrite its own arguments, exec an image of the same name or change its owner
    // only by running; a new name means an exec; a zombie has no arguments left.
    const bool zombie_with_args = stat.state == 'Z' && ps.identity && ps.identity->command;
    const bool kernel_thread = is_kernel_thread(pid, stat.ppid);
    if (fresh || !ps.identity || zombie_with_args || !live_) {
        // The whole status, once: it also says whether the pid is a process at all. (A fixture's
        // files are not owned by the uids they name.)
        return read_identity(sh, pid, slot, stat.comm);
    }
    if ((ran || ps.identity_comm != stat.comm) && !kernel_thread) return reread_identity(sh, pid, slot, stat.comm, pass);
    return true;
}

void TaskReader::take_run_reading(ProcessState& ps, TaskEntry& e, const RunReading& run, bool fresh) const {
    const bool has_previous = !fresh && ps.run_ns.has_value();
    const uint64_t previous_ns = has_previous ? *ps.run_ns : 0;
    const int64_t previous_at = ps.run_at;
    ps.run_ns = run.valid ? std::optional<uint64_t>(run.ns) : std::nullopt;
    ps.run_at = run.at;
    // Read from outside, the clock lags by up to a scheduler tick (4 ms at 250 Hz) while a thread
    // of the process is on a CPU: the share is exact to that.
    if (cpu_from_run_time_ && run.valid && has_previous && run.ns >= previous_ns)
        e.cpu = share_of_cpu(run.ns - previous_ns, run.at - previous_at);
}

void TaskReader::remember(ProcessState& ps, const TaskEntry& e) {
    ps.name = e.name;
    ps.num_threads = e.num_threads;
    ps.vsize = e.vsize;
    ps.rss_bytes = e.rss_bytes;
    ps.ppid = e.ppid;
    ps.state = e.state;
}

bool TaskReader::read_process(Shard& sh, uint32_t pid, const Pass& pass) {
    if (kernel_ready_) {
        // The kernel pass had it: /proc only for what the pass lacks.
        if (auto group = kernel_group(sh, pid); !group.empty()) {
            read_kernel_process(sh, pid, group, pass);
            return false;
        }
    }
    read_proc_process(sh, pid, pass);
    return true;
}

void TaskReader::read_proc_process(Shard& sh, uint32_t pid, const Pass& pass) {
    std::vector<TaskEntry>& out = sh.scratch->staging;
    Slot& slot = sh.slots[pid];
    slot.generation = generation_;
    // The run clock is taken before anything is read, so a run after it shows at the next pass.
    const RunReading run = read_run_clock(pid);
    ProcessState* known = slot.process.get();
    const bool idle = known && run.valid && known->run_ns && *known->run_ns == run.ns;
    const bool watched = is_watched(pid, known);
    const bool turn = (generation_ + pid) % PROCESS_ROUND == 0;
    if (idle && !turn && !watched) return show_idle_process(sh, pid, slot, pass, run);
    // Arguments rewritten from outside while it slept are read first: the stat record read after
    // them says whether the pid still belongs to the same process. A kernel thread has none.
    const bool kernel_thread = known && is_kernel_thread(pid, known->ppid);
    if (idle && !watched && known->identity && !kernel_thread && !refresh_command(sh, pid, slot, Keep::InTurn)) {
        slot.generation = 0;
        return;
    }

    // A process that runs pass after pass has its records read every time; an idle one only in
    // its turn.
    const Keep keep = !idle && known && ran_before(*known, pass) ? Keep::EveryPass : Keep::InTurn;
    auto stat = read_stat(sh, pid, RelPath(pid, "stat").text, slot.clock, keep);
    if (!stat) {
        slot.generation = 0;
        return;
    }
    const std::size_t index = out.size();
    auto drop = [&] {
        // The process ended while it was being read, or is not one: none of it goes into this pass.
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(index), out.end());
        slot.generation = 0;
    };
    out.emplace_back().pid = pid;
    if (!fill_entry(out[index], *stat, slot.clock, pass) && slot.process) {
        // A new process under a known pid: nothing known of the old one applies to it.
        slot.statm.reset();
        slot.process.reset();
    }
    const bool fresh = !slot.process;
    if (fresh) slot.process = std::make_unique<ProcessState>();
    ProcessState& ps = *slot.process;
    const bool ran = fresh || !idle;
    if (!read_owner_and_arguments(sh, pid, slot, *stat, fresh, ran || watched, pass)) return drop();
    if (ran) ps.ran_pass = pass.number;
    // Last of the process's own records: the stat text, and with it the comm, is overwritten here.
    if (auto resident = read_resident(sh, pid, slot, keep)) out[index].rss_bytes = *resident * page_size_;
    TaskEntry& e = out[index];
    ProcessPass proc{.window_start = fresh ? 0 : ps.run_at};
    take_run_reading(ps, e, run, fresh);
    remember(ps, e);
    e.identity = ps.identity;
    e.uid = ps.identity->uid;
    if (e.num_threads <= 1) {
        ps.threads.clear();
        return;
    }
    // Without a run clock nothing says which threads ran; with one, the threads tell themselves.
    proc.mode = watched || !run_clock_ ? ThreadMode::All : ran ? ThreadMode::Ran : ThreadMode::Idle;
    proc.entry = e;
    if (!read_threads(sh, pid, ps, index, proc, pass)) return drop();
    out[index].other_threads = out.size() - index - 1;
}

}  // namespace sys
