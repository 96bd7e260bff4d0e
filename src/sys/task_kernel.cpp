// The task reader's kernel source: a process that the kernel task pass returned becomes the same
// entries its /proc records would make. Only what the pass lacks is read from /proc: the
// arguments and the resident size, when the process ran, is new or watched, and in its turn.
#include <algorithm>

#include "sys/task_reading.hpp"
#include "sys/tasks.hpp"

namespace sys {
namespace {

// A record in the shape of a stat line, so that both sources go through fill_entry.
StatLine stat_line(const KernelTask& task, uint64_t utime, uint64_t stime) {
    StatLine line;
    line.pid = task.tid;
    line.comm = task.name;
    line.state = task.state;
    line.ppid = task.ppid;
    line.utime = utime;
    line.stime = stime;
    line.num_threads = task.num_threads;
    line.starttime = task.starttime;
    line.vsize = task.vsize;
    return line;
}

}  // namespace

std::span<const KernelTask> TaskReader::kernel_group(Shard& sh, uint32_t pid) const {
    // A shard's pids come in ascending order, as the pass's tasks lie: from where the last one
    // was found, steps of doubling length find the next nearby, without a search of the whole.
    auto by_tgid = [](const KernelTask& t, uint32_t id) { return t.tgid < id; };
    auto from = kernel_tasks_.begin() + static_cast<std::ptrdiff_t>(std::min(sh.kernel_at, kernel_tasks_.size()));
    if (from != kernel_tasks_.begin() && std::prev(from)->tgid >= pid) from = kernel_tasks_.begin();
    auto to = from;
    for (std::ptrdiff_t step = 1; to != kernel_tasks_.end() && to->tgid < pid; step *= 2) {
        from = to;
        to = kernel_tasks_.end() - to > step ? to + step : kernel_tasks_.end();
    }
    auto it = std::lower_bound(from, to, pid, by_tgid);
    sh.kernel_at = static_cast<std::size_t>(it - kernel_tasks_.begin());
    if (it == kernel_tasks_.end() || it->tgid != pid || !it->leads()) return {};
    auto end = it + 1;
    while (end != kernel_tasks_.end() && end->tgid == pid) ++end;
    return {&*it, static_cast<std::size_t>(end - it)};
}

bool TaskReader::read_kernel_identity(Shard& sh, uint32_t pid, Slot& slot, const KernelTask& leader, Keep keep) {
    if (!read_arguments(sh, pid, slot, keep)) return false;
    ProcessState& ps = *slot.process;
    update_identity(ps.identity, leader.euid, sh.scratch->file_buf);
    ps.identity_comm = leader.name;
    return true;
}

void TaskReader::read_kernel_process(Shard& sh, uint32_t pid, std::span<const KernelTask> group, const Pass& pass) {
    const KernelTask& leader = group.front();
    std::vector<TaskEntry>& out = sh.scratch->staging;
    Slot& slot = sh.slots[pid];
    slot.generation = generation_;
    slot.clock.stat.reset();  // the pass stands in for the stat record
    const RunReading run{.ns = leader.process_run_ns, .at = leader.read_at, .valid = true};
    const std::size_t index = out.size();
    out.emplace_back().pid = pid;
    if (!fill_entry(out[index], stat_line(leader, leader.process_utime, leader.process_stime), slot.clock, pass) &&
        slot.process) {
        // A new process under a known pid: nothing known of the old one applies to it.
        slot.statm.reset();
        slot.process.reset();
    }
    const bool fresh = !slot.process;
    if (fresh) slot.process = std::make_unique<ProcessState>();
    ProcessState& ps = *slot.process;
    const bool idle = !fresh && ps.run_ns && *ps.run_ns == run.ns;
    const bool watched = is_watched(pid, &ps);
    const bool turn = (generation_ + pid) % PROCESS_ROUND == 0;
    auto drop = [&] {
        // It ended while its arguments were read: none of it goes into this pass.
        out.resize(index);
        slot.generation = 0;
    };
    TaskEntry& e = out[index];
    // Nothing of a kernel thread is read again once read, however often it runs.
    const bool kernel_thread = is_kernel_thread(pid, leader.ppid);
    if (!ps.identity || (!kernel_thread && (!idle || turn || watched))) {
        // Arguments and owner change only by running (a new name means an exec, a zombie has no
        // arguments left); arguments rewritten from outside show in the turn.
        const bool zombie_with_args = leader.state == 'Z' && ps.identity && ps.identity->command;
        const Keep keep = kernel_thread            ? Keep::No
                          : !idle && ran_before(ps, pass) ? Keep::EveryPass
                                                          : Keep::InTurn;
        if (!idle || watched || !ps.identity || ps.identity_comm != leader.name || zombie_with_args) {
            if (!read_kernel_identity(sh, pid, slot, leader, keep)) return drop();
        } else if (!refresh_command(sh, pid, slot, keep)) {
            return drop();
        }
        if (auto resident = read_resident(sh, pid, slot, keep)) ps.rss_bytes = *resident * page_size_;
    }
    if (!idle) ps.ran_pass = pass.number;
    if (ps.identity->uid != leader.euid) {
        auto identity = std::make_shared<ProcessIdentity>(*ps.identity);
        identity->uid = leader.euid;
        ps.identity = std::move(identity);
    }
    e.rss_bytes = ps.rss_bytes;
    ProcessPass proc{.window_start = fresh ? 0 : ps.run_at};
    take_run_reading(ps, e, run, fresh);
    remember(ps, e);
    e.identity = ps.identity;
    e.uid = ps.identity->uid;
    if (group.size() == 1) {
        ps.threads.clear();
        return;
    }
    proc.entry = e;
    read_kernel_threads(sh, ps, group.subspan(1), proc, pass);
    out[index].other_threads = out.size() - index - 1;
}

void TaskReader::read_kernel_threads(Shard& sh, ProcessState& ps, std::span<const KernelTask> threads,
                                     const ProcessPass& proc, const Pass& pass) {
    auto take = [&](ThreadSlot& thread, const KernelTask& k) {
        // Nothing of /proc is read for it: its descriptors go back to the budget.
        thread.clock.stat.reset();
        thread.schedstat.reset();
        thread.comm.reset();
        TaskEntry& t = sh.scratch->staging.emplace_back();
        t.pid = k.tid;
        t.is_thread = true;
        if (!fill_entry(t, stat_line(k, k.utime, k.stime), thread.clock, pass)) thread.run = RunReading{};
        share_process_fields(t, proc.entry);
        const RunReading run{.ns = k.run_ns, .at = k.read_at, .valid = true};
        if (cpu_from_run_time_) t.cpu = thread_share(thread, run, proc);
        thread.run = run;
        thread.uid = k.euid;
        thread.has_uid = true;
        t.uid = k.euid;
        remember_thread(thread, t, proc.entry, pass);
        thread.checked_pass = pass.number;
    };
    // Mostly the same threads as last time: each is read where it lies.
    const bool same = ps.threads.size() == threads.size() &&
                      std::equal(threads.begin(), threads.end(), ps.threads.begin(),
                                 [](const KernelTask& k, const ThreadSlot& t) { return k.tid == t.tid; });
    if (same) {
        for (std::size_t i = 0; i < threads.size(); ++i) take(ps.threads[i], threads[i]);
        return;
    }
    // Both lists ascend by thread id: one cursor finds each known thread's last reading.
    std::vector<ThreadSlot>& next = sh.scratch->next_threads;
    next.clear();
    auto old = ps.threads.begin();
    for (const KernelTask& k : threads) {
        while (old != ps.threads.end() && old->tid < k.tid) ++old;
        ThreadSlot thread{.tid = k.tid};
        if (old != ps.threads.end() && old->tid == k.tid) thread = std::move(*old);
        take(thread, k);
        next.push_back(std::move(thread));
    }
    ps.threads.swap(next);
    next.clear();  // the threads that ended
}

}  // namespace sys
