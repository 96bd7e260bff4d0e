#include "sys/tasks.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <system_error>
#include <thread>
#include <utility>

#include "sys/file.hpp"
#include "sys/text.hpp"

namespace sys {
namespace {

// Descriptors left for everything else the program opens (terminal, pipes, sysfs reads).
constexpr std::size_t RESERVED_FDS = 256;
constexpr std::size_t STAT_BUFFER = 4096;
constexpr std::size_t DIRENT_BUFFER = 16 * 1024;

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
    static char* put_number(char* p, uint32_t n) {
        char digits[10];
        int len = 0;
        do {
            digits[len++] = static_cast<char>('0' + n % 10);
            n /= 10;
        } while (n != 0);
        while (len > 0) *p++ = digits[--len];
        return p;
    }
    void build(uint32_t pid, uint32_t tid, const char* tail) {
        char* p = put_number(text, pid);
        if (tid != 0) {
            std::memcpy(p, "/task/", 6);
            p = put_number(p + 6, tid);
        }
        *p++ = '/';
        std::size_t n = std::strlen(tail);
        std::memcpy(p, tail, n + 1);
    }
};

std::optional<uint32_t> numeric_name(const char* name) {
    std::string_view s(name);
    auto v = parse_u64(s);
    if (!v || *v == 0 || *v > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(*v);
}

ssize_t read_retry(int fd, char* buf, std::size_t size, bool positional) {
    for (;;) {
        ssize_t n = positional ? ::pread(fd, buf, size, 0) : ::read(fd, buf, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

}  // namespace

std::optional<StatLine> parse_stat(std::string_view text) {
    StatLine line;
    auto pid = take_u64(text);
    if (!pid || *pid > UINT32_MAX || !text.starts_with(" (")) return std::nullopt;
    line.pid = static_cast<uint32_t>(*pid);
    // The command ends at the last ')'. Nothing after it can hold one, so searching forward with
    // memchr finds it: much cheaper than stepping back byte by byte over the whole record.
    std::size_t close = std::string_view::npos;
    for (std::size_t from = 2; from < text.size();) {
        const void* hit = std::memchr(text.data() + from, ')', text.size() - from);
        if (!hit) break;
        close = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
        from = close + 1;
    }
    if (close == std::string_view::npos) return std::nullopt;
    line.comm = text.substr(2, close - 2);
    std::string_view rest = text.substr(close + 1);
    if (!rest.starts_with(' ')) return std::nullopt;
    rest.remove_prefix(1);
    if (!rest.empty() && rest.front() != ' ' && rest.front() != '\n') {
        line.state = rest.front();
        auto end = rest.find(' ');
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
    // Fields 4 to 24 of the record, scanned by hand: this runs once per task per refresh. The
    // fields not needed may be negative and are skipped unread.
    const char* p = rest.data();
    const char* const stop = p + rest.size();
    for (int field = 4; field <= 24; ++field) {
        if (p == stop || *p != ' ') return std::nullopt;
        ++p;
        const char* token = p;
        uint64_t* target = nullptr;
        switch (field) {
            case 4: target = &line.ppid; break;
            case 14: target = &line.utime; break;
            case 15: target = &line.stime; break;
            case 20: target = &line.num_threads; break;
            case 22: target = &line.starttime; break;
            case 23: target = &line.vsize; break;
            case 24: target = &line.rss; break;
            default: break;
        }
        if (target) {
            uint64_t value = 0;
            while (p != stop && *p >= '0' && *p <= '9') {
                auto digit = static_cast<uint64_t>(*p - '0');
                if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
                value = value * 10 + digit;
                ++p;
            }
            *target = value;
        } else {
            while (p != stop && *p != ' ' && *p != '\n') ++p;
        }
        if (p == token || (p != stop && *p != ' ' && *p != '\n')) return std::nullopt;
    }
    return line;
}

std::optional<std::string> join_cmdline(std::string_view text) {
    if (text.empty()) return std::nullopt;
    if (text.back() == '\0') text.remove_suffix(1);
    // NUL is a whole character, so repairing the text as one piece repairs each argument alone.
    std::string joined = sanitize_utf8(text);
    std::replace(joined.begin(), joined.end(), '\0', ' ');
    return joined;
}

std::optional<uint32_t> parse_status_uid(std::string_view text) {
    auto at = text.starts_with("Uid:") ? 0 : text.find("\nUid:");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(at + (at == 0 ? 4 : 5));
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    auto uid = take_u64(rest);
    if (!uid || *uid > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(*uid);
}

TaskReader::TaskReader(TaskReaderOptions options) : root_(std::move(options.root)) {
    proc_fd_ = ::open(join_root(root_, "proc").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    long tck = options.clk_tck ? static_cast<long>(options.clk_tck) : ::sysconf(_SC_CLK_TCK);
    clk_tck_ = tck > 0 ? static_cast<uint64_t>(tck) : 100;
    long page = options.page_size ? static_cast<long>(options.page_size) : ::sysconf(_SC_PAGESIZE);
    page_size_ = page > 0 ? static_cast<uint64_t>(page) : 4096;
    std::size_t budget;
    if (options.fd_budget) {
        budget = *options.fd_budget;
    } else {
        struct rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            auto cur = static_cast<std::size_t>(limit.rlim_cur);
            budget = cur > 2 * RESERVED_FDS ? cur - RESERVED_FDS : cur / 2;
        } else {
            budget = 1 << 20;
        }
    }
    parallel_min_ = options.parallel_min_processes;
    parallel_passes_left_ = options.parallel_passes;
    std::size_t workers = options.workers;
    if (workers == 0) workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, MAX_WORKERS);
    shards_.resize(workers);
    budget_ = budget;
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

void TaskReader::release(TaskClock& clock) {
    if (clock.fd >= 0) {
        ::close(clock.fd);
        clock.fd = -1;
        --kept_;
    }
}

void TaskReader::release(Slot& slot) {
    release(slot.clock);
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

std::optional<StatLine> TaskReader::read_stat(Shard& sh, uint32_t id, const char* rel, int dir_fd, TaskClock& clock) {
    char* buf = sh.stat_buf.data();
    // A kept descriptor is bound to the task it was opened for: once that task has ended the
    // read answers ESRCH or nothing, so a reused id is never mistaken for the old task.
    if (clock.fd >= 0) {
        ssize_t n = read_retry(clock.fd, buf, STAT_BUFFER - 1, true);
        if (n > 0) {
            auto line = parse_stat({buf, static_cast<std::size_t>(n)});
            if (line && line->pid == id && line->starttime == clock.starttime) {
                if (kept_ > budget_) release(clock);
                return line;
            }
        }
        release(clock);
    }
    int fd = ::openat(dir_fd, rel, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) {
            const std::size_t kept = kept_;
            budget_ = kept > 64 ? kept - 64 : 0;
        }
        return std::nullopt;
    }
    ssize_t n = read_retry(fd, buf, STAT_BUFFER - 1, false);
    std::optional<StatLine> line;
    if (n > 0) line = parse_stat({buf, static_cast<std::size_t>(n)});
    if (line && line->pid == id && kept_ < budget_) {
        clock.fd = fd;
        ++kept_;
    } else {
        ::close(fd);
    }
    if (line && line->pid != id) line.reset();
    return line;
}

bool TaskReader::read_identity(Shard& sh, uint32_t pid, Slot& slot, std::string_view comm) {
    // Both files through one directory descriptor, so they belong to one and the same process
    // even if the pid is reused meanwhile.
    int dir = ::openat(proc_fd_, RelPath(pid, "").text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    auto identity = std::make_shared<ProcessIdentity>();
    bool ok = read_file_at(dir, "status", sh.file_buf);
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
    sanitize_utf8_into(entry.name, stat.comm);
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

bool TaskReader::read_thread(Shard& sh, uint32_t pid, ThreadSlot& thread, uint64_t uptime_secs, double elapsed,
                             const std::shared_ptr<const ProcessIdentity>& identity) {
    thread.read_ok = false;
    auto stat = read_stat(sh, thread.tid, RelPath(pid, thread.tid, "stat").text, proc_fd_, thread.clock);
    if (!stat) return false;
    TaskEntry& t = sh.staging.emplace_back();
    t.pid = thread.tid;
    t.is_thread = true;
    fill_entry(t, *stat, thread.clock, uptime_secs, elapsed);
    t.identity = identity;
    thread.read_ok = true;
    return true;
}

void TaskReader::read_process(Shard& sh, uint32_t pid, uint64_t uptime_secs, double elapsed) {
    std::vector<TaskEntry>& out = sh.staging;
    Slot& slot = sh.slots[pid];
    auto stat = read_stat(sh, pid, RelPath(pid, "stat").text, proc_fd_, slot.clock);
    if (!stat) return;
    const std::size_t index = out.size();
    auto drop = [&] {
        // The process ended while it was being read: none of it goes into this pass.
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(index), out.end());
        slot.generation = 0;
    };
    TaskEntry& entry = out.emplace_back();
    entry.pid = pid;
    slot.generation = generation_;
    if (!fill_entry(entry, *stat, slot.clock, uptime_secs, elapsed) && slot.process) {
        // A new process under a known pid: nothing known of the old one applies to it.
        for (ThreadSlot& t : slot.process->threads) release(t.clock);
        slot.process.reset();
    }
    if (!slot.process) slot.process = std::make_unique<ProcessState>();
    ProcessState& ps = *slot.process;
    // An exec changes the comm: read the arguments again rather than keep the pre-exec ones.
    if (!ps.identity || ps.identity_comm != stat->comm) {
        if (!read_identity(sh, pid, slot, stat->comm)) return drop();
    }
    entry.identity = ps.identity;
    if (stat->num_threads <= 1) {
        for (ThreadSlot& t : ps.threads) release(t.clock);
        ps.threads.clear();
        return;
    }

    const auto identity = ps.identity;
    // When the count is unchanged and every thread known from last time still answers, the set
    // is the same and the task directory need not be listed again.
    bool tried_known = !ps.threads.empty() && ps.threads.size() + 1 == stat->num_threads;
    bool complete = tried_known;
    if (tried_known) {
        for (ThreadSlot& t : ps.threads) complete &= read_thread(sh, pid, t, uptime_secs, elapsed, identity);
    }
    if (!complete) {
        int task_dir = ::openat(proc_fd_, RelPath(pid, "task").text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        bool listed = task_dir >= 0 && list_numeric(sh, task_dir, sh.tids);
        if (task_dir >= 0) ::close(task_dir);
        if (!listed) return drop();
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
                thread = *old;
                old->clock.fd = -1;  // the descriptor goes with it
                ok = tried_known ? thread.read_ok : read_thread(sh, pid, thread, uptime_secs, elapsed, identity);
            } else {
                ok = read_thread(sh, pid, thread, uptime_secs, elapsed, identity);
            }
            if (ok) {
                next.push_back(thread);
            } else {
                release(thread.clock);
            }
        }
        for (ThreadSlot& t : ps.threads) release(t.clock);  // the threads that ended
        ps.threads.swap(next);
    }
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
    want = std::min<std::size_t>(want, 1u << 20);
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
        std::mutex lock;
        std::vector<std::thread> workers;
        workers.reserve(shards_.size() - 1);
        for (std::size_t i = 1; i < shards_.size(); ++i) {
            try {
                workers.emplace_back([&, i] { read_shard(shards_[i], uptime_secs, elapsed, sink, lock); });
            } catch (const std::system_error&) {
                break;  // no thread to be had: the rest is read here
            }
        }
        read_shard(shards_[0], uptime_secs, elapsed, sink, lock);
        for (std::size_t i = workers.size() + 1; i < shards_.size(); ++i)
            read_shard(shards_[i], uptime_secs, elapsed, sink, lock);
        for (std::thread& w : workers) w.join();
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

}  // namespace sys
