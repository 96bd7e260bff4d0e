// The task reader's threads: which of a process's threads are read afresh in a pass, and how.
#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

#include "base/utf8.hpp"
#include "sys/task_reading.hpp"
#include "sys/tasks.hpp"

namespace sys {

void TaskReader::share_process_fields(TaskEntry& thread, const TaskEntry& process) const {
    // Threads share their process's memory, parent and arguments.
    thread.ppid = process.ppid;
    thread.vsize = process.vsize;
    thread.rss_bytes = process.rss_bytes;
    thread.identity = process.identity;
}

TaskReader::RunReading TaskReader::read_thread_run_ns(Shard& sh, uint32_t pid, ThreadSlot& thread, const Pass& pass) {
    // Kept while the thread's process runs pass after pass, or every few passes.
    const Keep keep = lately(thread.checked_pass, pass) ? Keep::EveryPass : Keep::No;
    thread.checked_pass = pass.number;
    return read_paired(run_pairing_max_, [&]() -> std::optional<uint64_t> {
        auto text =
            sh.scratch->records.read(proc_fd_, RelPath(pid, thread.tid, "schedstat").text, thread.schedstat, keep, *budget_);
        if (!text) return std::nullopt;
        return parse_schedstat(*text);
    });
}

bool TaskReader::thread_due(Shard& sh, uint32_t pid, ThreadSlot& thread, const ProcessPass& proc, const Pass& pass,
                            RunReading& run) {
    const bool turn = (generation_ + thread.tid) % THREAD_ROUND == 0;
    if (proc.mode == ThreadMode::All) return true;
    if (proc.mode == ThreadMode::Idle) {
        // Its process did not run, so neither did it: its last run reading still holds.
        run = thread.run;
        return turn;
    }
    // The process ran: a thread that ran has a new run time. The one change a thread can undergo
    // without running that its run time misses is a new name given by another thread.
    const Keep keep = lately(thread.checked_pass, pass) ? Keep::EveryPass : Keep::No;
    run = read_thread_run_ns(sh, pid, thread, pass);
    if (!run.valid) return true;
    if (turn || !thread.run.valid || run.ns != thread.run.ns) return true;
    auto comm = sh.scratch->records.read(proc_fd_, RelPath(pid, thread.tid, "comm").text, thread.comm, keep, *budget_);
    if (!comm) return true;
    std::string_view text = *comm;
    if (text.ends_with('\n')) text.remove_suffix(1);
    base::sanitize_utf8_into(sh.scratch->name_buf, text, base::Utf8Repair::MaximalRun);
    if (sh.scratch->name_buf != (thread.own_name ? *thread.own_name : proc.entry.name)) return true;
    thread.run = run;  // it did not run up to now
    return false;
}

bool TaskReader::read_thread(Shard& sh, uint32_t pid, ThreadSlot& thread, const ProcessPass& proc, const Pass& pass,
                             RunReading run) {
    thread.read_ok = false;
    // A descriptor pays only for a thread read pass after pass (one of a busy process).
    const Keep keep = just_before(thread.read_pass, pass) ? Keep::EveryPass : Keep::No;
    if (cpu_from_run_time_ && !run.valid) {
        run = read_thread_run_ns(sh, pid, thread, pass);
    }
    auto stat = read_stat(sh, thread.tid, RelPath(pid, thread.tid, "stat").text, thread.clock, keep);
    if (!stat) return false;
    TaskEntry& t = sh.scratch->staging.emplace_back();
    t.pid = thread.tid;
    t.is_thread = true;
    const bool known = fill_entry(t, *stat, thread.clock, pass);
    share_process_fields(t, proc.entry);
    if (!known) {
        // A new thread, or a new one under a reused id.
        thread.run = RunReading{};
        thread.has_uid = false;
    }
    if (cpu_from_run_time_ && run.valid) t.cpu = thread_share(thread, run, proc);
    const bool ran = !run.valid || !thread.run.valid || run.ns != thread.run.ns;
    if (run.valid) thread.run = run;
    // A thread may change its own credentials alone; its task directory is owned by its
    // effective uid, and a new owner needs the thread to run.
    if (live_ && (ran || !thread.has_uid)) {
        struct stat st{};
        thread.has_uid = ::fstatat(proc_fd_, RelPath(pid, thread.tid, "").text, &st, 0) == 0;
        thread.uid = thread.has_uid ? st.st_uid : 0;
    }
    t.uid = thread.has_uid ? std::optional<uint32_t>(thread.uid) : proc.entry.uid;
    remember_thread(thread, t, proc.entry, pass);
    return true;
}

float TaskReader::thread_share(const ThreadSlot& thread, const RunReading& run, const ProcessPass& proc) {
    if (!thread.run.valid || run.ns < thread.run.ns) return 0.0f;
    // It cannot have run before its process's previous clock reading unless it was read then.
    const int64_t start = std::max(thread.run.at, proc.window_start);
    return share_of_cpu(run.ns - thread.run.ns, run.at - start);
}

void TaskReader::remember_thread(ThreadSlot& thread, const TaskEntry& t, const TaskEntry& process, const Pass& pass) {
    thread.state = t.state;
    if (t.name == process.name) {
        thread.own_name.reset();
    } else if (thread.own_name) {
        *thread.own_name = t.name;
    } else {
        thread.own_name = std::make_unique<std::string>(t.name);
    }
    thread.read_pass = pass.number;
    thread.read_ok = true;
}

void TaskReader::show_thread(Shard& sh, const ThreadSlot& thread, const TaskEntry& process, const Pass& pass) {
    // The thread did not run since it was read, so its last reading still holds and it used no
    // CPU meanwhile.
    TaskEntry& t = sh.scratch->staging.emplace_back();
    t.pid = thread.tid;
    t.is_thread = true;
    t.name = thread.own_name ? *thread.own_name : process.name;
    t.state = thread.state;
    t.ticks = thread.clock.ticks;
    t.starttime = thread.clock.starttime;
    t.num_threads = process.num_threads;
    t.run_time = run_time(thread.clock.starttime, pass);
    share_process_fields(t, process);
    t.uid = thread.has_uid ? std::optional<uint32_t>(thread.uid) : process.uid;
}

bool TaskReader::read_known_threads(Shard& sh, uint32_t pid, ProcessState& ps, const ProcessPass& proc,
                                    const Pass& pass) {
    bool complete = true;
    for (ThreadSlot& t : ps.threads) {
        RunReading run;
        if (thread_due(sh, pid, t, proc, pass, run)) {
            complete &= read_thread(sh, pid, t, proc, pass, run);
            continue;
        }
        // Not read this pass: its descriptors are worth keeping only while it is read.
        t.clock.stat.reset();
        if (proc.mode == ThreadMode::Idle && !lately(t.checked_pass, pass)) {
            t.schedstat.reset();
            t.comm.reset();
        }
        show_thread(sh, t, proc.entry, pass);
        t.read_ok = true;
    }
    return complete;
}

bool TaskReader::read_threads(Shard& sh, uint32_t pid, ProcessState& ps, std::size_t index, const ProcessPass& proc,
                              const Pass& pass) {
    // When the count is unchanged and every thread known from last time still answers, the set
    // is the same and the task directory need not be listed again.
    const bool tried_known = !ps.threads.empty() && ps.threads.size() + 1 == proc.entry.num_threads;
    if (tried_known && read_known_threads(sh, pid, ps, proc, pass)) return true;

    base::UniqueFd task_dir(::openat(proc_fd_, RelPath(pid, "task").text, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!task_dir.valid() || !list_numeric(*sh.scratch, task_dir.get(), sh.scratch->tids)) return false;
    // What was staged for the known threads is made again in the listing's order. Both are in
    // ascending thread id, so one cursor finds each.
    const auto threads_at = sh.scratch->staging.begin() + static_cast<std::ptrdiff_t>(index + 1);
    std::vector<TaskEntry> known_entries;
    if (tried_known) {
        known_entries.assign(std::make_move_iterator(threads_at), std::make_move_iterator(sh.scratch->staging.end()));
    }
    sh.scratch->staging.erase(threads_at, sh.scratch->staging.end());
    auto known = known_entries.begin();
    std::sort(sh.scratch->tids.begin(), sh.scratch->tids.end());
    std::vector<ThreadSlot>& next = sh.scratch->next_threads;
    next.clear();
    for (uint32_t tid : sh.scratch->tids) {
        if (tid == pid) continue;
        auto old = std::lower_bound(ps.threads.begin(), ps.threads.end(), tid,
                                    [](const ThreadSlot& t, uint32_t id) { return t.tid < id; });
        ThreadSlot thread{.tid = tid};
        bool staged = false;
        if (old != ps.threads.end() && old->tid == tid) {
            thread = std::move(*old);  // its descriptors go with it
            while (known != known_entries.end() && known->pid < tid) ++known;
            if (tried_known && thread.read_ok && known != known_entries.end() && known->pid == tid) {
                sh.scratch->staging.push_back(std::move(*known));
                staged = true;
            }
        }
        if (staged || read_thread(sh, pid, thread, proc, pass, RunReading{})) next.push_back(std::move(thread));
    }
    ps.threads.swap(next);
    next.clear();  // the threads that ended, and their descriptors
    return true;
}

}  // namespace sys
