// The task reader's passes: the listing of /proc, the shards and the workers of the start-up passes.
#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "base/number.hpp"
#include "sys/host.hpp"
#include "sys/task_reading.hpp"
#include "sys/tasks.hpp"

namespace sys {
namespace {

// The open-file table is never grown past this, whatever the limit says.
constexpr std::size_t FD_TABLE_MAX = 1u << 20;

struct LinuxDirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

std::optional<uint32_t> numeric_name(const char* name) {
    std::string_view s(name);
    auto v = base::parse_u64(s);
    if (!v || *v == 0 || *v > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(*v);
}

}  // namespace

bool TaskReader::list_numeric(Scratch& scratch, int dir_fd, std::vector<uint32_t>& out) {
    out.clear();
    for (;;) {
        long n = ::getdents64(dir_fd, scratch.dirent_buf.data(), scratch.dirent_buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        for (long pos = 0; pos < n;) {
            auto* d = reinterpret_cast<LinuxDirent64*>(scratch.dirent_buf.data() + pos);
            pos += d->d_reclen;
            if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
            if (auto id = numeric_name(d->d_name)) out.push_back(*id);
        }
    }
}

void TaskReader::sweep(Shard& sh, uint64_t generation) {
    std::erase_if(sh.slots, [generation](const auto& item) { return item.second.generation != generation; });
}

void TaskReader::reserve_descriptor_table() {
    // The kernel grows a process's descriptor table by doubling, and while threads share it each
    // growth waits for an RCU grace period: opening thousands of stat files from several workers
    // then takes longer than from one. Growing it once up front, alone, costs a single dup.
    if (table_reserved_) return;
    table_reserved_ = true;
    std::size_t want = RESERVED_FDS + budget_->limit + argument_budget_->limit;
    struct rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        want = std::min<std::size_t>(want, static_cast<std::size_t>(limit.rlim_cur) - 1);
    want = std::min(want, FD_TABLE_MAX);
    int fd = ::fcntl(proc_fd_, F_DUPFD_CLOEXEC, static_cast<int>(want));
    if (fd >= 0) ::close(fd);
}

// Hands on what read_process left in the staging list: one process, its threads behind it.
void TaskReader::emit(Shard& sh, const Sink& sink) {
    for (const TaskEntry& e : sh.scratch->staging) sink(e);
    emitted_ += sh.scratch->staging.size();
    sh.scratch->staging.clear();
}

void TaskReader::read_shard(Shard& sh, const Pass& pass, const Sink& sink, std::mutex& lock) {
    for (uint32_t pid : sh.pids) {
        read_process(sh, pid, pass);
        if (sh.scratch->staging.empty()) continue;
        std::lock_guard<std::mutex> hold(lock);
        emit(sh, sink);
    }
    sweep(sh, generation_);
}

const std::vector<TaskEntry>& TaskReader::read(uint64_t uptime_secs, std::chrono::steady_clock::time_point now) {
    entries_.clear();
    read_each(uptime_secs, now, [this](const TaskEntry& e) { entries_.push_back(e); });
    return entries_;
}

void TaskReader::read_each(uint64_t uptime_secs, std::chrono::steady_clock::time_point now, const Sink& sink) {
    ++generation_;
    Pass pass{.uptime_secs = uptime_secs, .number = static_cast<uint32_t>(generation_)};
    if (previous_ && now > *previous_) pass.elapsed = std::chrono::duration<double>(now - *previous_).count();
    previous_ = now;
    if (proc_fd_ < 0 || shards_.empty()) return;
    // The kernel pass first, when it works, then the listing of /proc, which says which processes
    // there are: one the pass does not return (a kernel may hide some from its iterator, as this
    // machine's does its init), or that started after it, is read through /proc.
    kernel_ready_ = false;
    settle_kernel_pass();
    if (kernel_) {
        kernel_ready_ = kernel_->read(kernel_tasks_);
        if (!kernel_ready_) {
            kernel_.reset();
            kernel_tasks_ = {};
        }
    }
    // Listing /proc walks every task id to find the processes, which costs as much as the kernel
    // pass itself. With the kernel pass it is skipped while the pass plus the processes it does
    // not return add up to the kernel's own count of tasks: a process started since, or one the
    // pass keeps missing, makes the count differ (one that the pass missed as another task ended
    // makes it differ at the next pass, when only the ended one has left the count). Without it,
    // the last listing stands while the kernel has handed out no pid since (every new task takes
    // one) and none ended. As a net under the counts, /proc is listed whatever they say once in
    // PROCESS_ROUND passes without the kernel pass, once in THREAD_ROUND with it.
    const std::optional<TaskCounts> counts = read_task_counts();
    const std::size_t emitted_before = std::exchange(emitted_, 0);
    const bool in_round = generation_ % (kernel_ready_ ? THREAD_ROUND : PROCESS_ROUND) == 0;
    if (kernel_ready_ && unreturned_known_ && !in_round && pass_is_whole(counts)) {
        pids_from_kernel_pass();
        listed_last_pid_.reset();
    } else if (!kernel_ready_ && !in_round && listing_holds(counts, emitted_before)) {
        // The same processes as at the last pass, in the same order.
    } else if (::lseek(proc_fd_, 0, SEEK_SET) != 0 || !list_numeric(*scratch_, proc_fd_, pids_)) {
        pids_.clear();
        listed_last_pid_.reset();
    } else {
        listed_last_pid_ = counts ? std::optional<uint32_t>(counts->last_pid) : std::nullopt;
    }

    for (Shard& sh : shards_) {
        sh.pids.clear();
        sh.kernel_at = 0;
    }
    for (uint32_t pid : pids_) shards_[pid % shards_.size()].pids.push_back(pid);

    // Reading /proc is almost all kernel time spent per file, so on a busy machine the start-up
    // passes spread over a few threads and the first frame comes sooner.
    if (shards_.size() > 1 && pids_.size() >= parallel_min_ && parallel_passes_left_ > 0) {
        --parallel_passes_left_;
        reserve_descriptor_table();
        unreturned_known_ = false;
        read_shards_in_parallel(pass, sink);
        budget_->wanted = 0;  // the start-up passes read everything anew: nothing says what is busy
        return;
    }
    // One thread, in the listing's order: reading pids in ascending order is measurably cheaper
    // for the kernel than striding through the shards.
    unreturned_.clear();
    unreturned_tasks_ = 0;
    unreturned_known_ = kernel_ready_;
    for (Shard& sh : shards_) sh.scratch = scratch_.get();
    for (uint32_t pid : pids_) {
        Shard& sh = shards_[pid % shards_.size()];
        if (read_process(sh, pid, pass) && kernel_ready_ && !sh.scratch->staging.empty()) {
            unreturned_.push_back(pid);
            unreturned_tasks_ += sh.scratch->staging.size();
        }
        emit(sh, sink);
    }
    for (Shard& sh : shards_) sweep(sh, generation_);
    give_back_for_busy_records(pass);
}

void TaskReader::give_back_for_busy_records(const Pass& pass) {
    // Records read at every pass (the threads of a busy process) save an open and a close each
    // time, those of an idle process only once in PROCESS_ROUND passes: the latter make room.
    std::size_t wanted = budget_->wanted.exchange(0);
    for (Shard& sh : shards_) {
        for (auto& [pid, slot] : sh.slots) {
            if (wanted == 0) return;
            if (!slot.process || slot.process->ran_pass == pass.number) continue;
            for (KeptFd* fd : {&slot.clock.stat, &slot.statm}) {
                if (wanted > 0 && fd->valid()) {
                    fd->reset();
                    --wanted;
                }
            }
        }
    }
}

std::optional<TaskReader::TaskCounts> TaskReader::read_task_counts() {
    // Only the machine's own counts say anything of what /proc lists.
    if (!live_) return std::nullopt;
    if (!loadavg_fd_.valid()) loadavg_fd_.reset(::openat(proc_fd_, "loadavg", O_RDONLY | O_CLOEXEC));
    char text[128];
    ssize_t n = loadavg_fd_.valid() ? ::pread(loadavg_fd_.get(), text, sizeof(text) - 1, 0) : -1;
    if (n <= 0) return std::nullopt;
    const std::string_view line(text, static_cast<std::size_t>(n));
    TaskCounts counts{.tasks = loadavg_tasks(line), .last_pid = loadavg_last_pid(line)};
    if (counts.tasks == 0 || counts.last_pid == 0) return std::nullopt;
    return counts;
}

bool TaskReader::pass_is_whole(const std::optional<TaskCounts>& counts) const {
    return counts && counts->tasks == kernel_tasks_.size() + unreturned_tasks_;
}

bool TaskReader::listing_holds(const std::optional<TaskCounts>& counts, std::size_t emitted_before) const {
    return own_pid_namespace_ && counts && listed_last_pid_ == counts->last_pid && counts->tasks == emitted_before;
}

void TaskReader::pids_from_kernel_pass() {
    pids_.clear();
    auto missing = unreturned_.begin();
    for (const KernelTask& task : kernel_tasks_) {
        if (!task.leads()) continue;
        for (; missing != unreturned_.end() && *missing < task.tgid; ++missing) pids_.push_back(*missing);
        if (missing != unreturned_.end() && *missing == task.tgid) ++missing;  // returned this time
        pids_.push_back(task.tgid);
    }
    pids_.insert(pids_.end(), missing, unreturned_.end());
}

void TaskReader::read_shards_in_parallel(const Pass& pass, const Sink& sink) {
    std::mutex lock;
    std::exception_ptr failure;
    auto run = [&](std::size_t i) {
        try {
            // Its own, given back as it ends: only the start-up passes are spread.
            Scratch scratch(THREAD_DIRENT_BUFFER);
            shards_[i].scratch = &scratch;
            read_shard(shards_[i], pass, sink, lock);
            shards_[i].scratch = nullptr;
        } catch (...) {
            shards_[i].scratch = nullptr;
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
