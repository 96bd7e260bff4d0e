// The kernel task pass's records turned into the figures /proc shows: the pure rules (the cputime
// split, the state letter, a kernel worker's name) and the parser of the iterator's bytes.
#include "sys/kernel_tasks.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#include "sys/bpf/task_record.h"

namespace sys {

namespace {

// The kernel's own task flags; unchanged since long before the oldest kernel the pass runs on.
constexpr uint32_t PF_WQ_WORKER = 0x00000020;
constexpr uint32_t PF_KTHREAD = 0x00200000;

// State bits as task_state_index reads them.
constexpr uint32_t TASK_REPORT = 0x7f;
constexpr uint32_t TASK_UNINTERRUPTIBLE = 0x2;
constexpr uint32_t TASK_IDLE = 0x402;  // uninterruptible, not counted in the load
constexpr uint32_t TASK_REPORT_IDLE = 0x80;
constexpr uint32_t TASK_RTLOCK_WAIT = 0x1000;  // 5.15 on
constexpr uint32_t TASK_FROZEN = 0x8000;       // 6.1 on

// The longest name /proc prints: the kernel formats it into 64 bytes, its NUL included.
constexpr std::size_t NAME_MAX_BYTES = 63;

std::string_view until_nul(const char* text, std::size_t size) {
    return {text, strnlen(text, size)};
}

}  // namespace

CpuSplit adjust_cputime(uint64_t run_ns, uint64_t utime, uint64_t stime, uint64_t prev_utime, uint64_t prev_stime) {
    // The kernel keeps what it showed last and only ever moves forward from there.
    if (prev_utime + prev_stime >= run_ns) return {prev_utime, prev_stime};
    uint64_t st;
    if (stime == 0) {
        st = 0;  // no system tick yet: all of it counts as user time
    } else if (utime == 0) {
        st = run_ns;
    } else {
        // In 64 bits while the product fits: for tasks of up to a few seconds of CPU time, which
        // on a busy machine is most of them; beyond, in 128.
        uint64_t product;
        if (!__builtin_mul_overflow(stime, run_ns, &product)) {
            st = product / (stime + utime);
        } else {
            st = static_cast<uint64_t>(static_cast<unsigned __int128>(stime) * run_ns / (stime + utime));
        }
        st = std::min(st, run_ns);
    }
    st = std::max(st, prev_stime);
    uint64_t ut = run_ns - st;
    if (ut < prev_utime) {
        ut = prev_utime;
        st = run_ns - ut;
    }
    return {ut, st};
}

char task_state_letter(uint32_t state, uint32_t exit_state) {
    uint32_t report = (state | exit_state) & TASK_REPORT;
    if ((state & TASK_IDLE) == TASK_IDLE) report = TASK_REPORT_IDLE;
    // Waiting on a real-time lock or frozen: shown as an uninterruptible sleep.
    if (state & (TASK_RTLOCK_WAIT | TASK_FROZEN)) report = TASK_UNINTERRUPTIBLE;
    static constexpr char LETTERS[] = "RSDTtXZPI";
    return LETTERS[std::bit_width(report)];
}

std::string task_name(const KernelThreadName& parts) {
    std::string name;
    if (parts.flags & PF_WQ_WORKER) {
        // Kernels that name workers themselves (kworker/...) show the whole of that name; older
        // ones start from comm, which for a rescuer is its queue's name.
        bool named_worker = parts.comm.starts_with("kworker/");
        name = named_worker && !parts.full_name.empty() ? parts.full_name : parts.comm;
        if (parts.attached && !parts.desc.empty()) {
            name += parts.busy ? '+' : '-';
            name += parts.desc;
        }
    } else if (parts.flags & PF_KTHREAD) {
        name = parts.full_name.empty() ? parts.comm : parts.full_name;
    } else {
        name = parts.comm;
    }
    if (name.size() > NAME_MAX_BYTES) name.resize(NAME_MAX_BYTES);
    return name;
}

// What a record gives beyond its task, kept beside the list only until the process's figures
// are summed over its threads.
struct TaskRecordParser::Scratch {
    struct Raw {
        uint64_t utime_ns = 0;
        uint64_t stime_ns = 0;
        uint32_t group = UINT32_MAX;  // index into groups, leaders only
    };
    std::vector<Raw> raw;
    std::vector<gravlen_task_group> groups;
    // The pass's order: tgid, then not-the-leader, then the record's index; PLACED marks a record
    // moved into place.
    std::vector<uint64_t> order;
    static constexpr uint64_t INDEX = 0x7fffffffu;
    static constexpr uint64_t PLACED = uint64_t{1} << 63;  // pids stay below 2^22: the top bits are free
    // A run of records of one process: its tgid and first index, and where it ends.
    struct Run {
        uint64_t key;  // tgid << 32 | first index
        uint32_t end;
    };
    std::vector<Run> runs;
};

TaskRecordParser::TaskRecordParser(uint64_t ns_per_tick, uint64_t page_size)
    : scratch_(std::make_unique<Scratch>()), ns_per_tick_(ns_per_tick), page_size_(page_size) {}
TaskRecordParser::~TaskRecordParser() = default;

void TaskRecordParser::begin(std::vector<KernelTask>& out, std::size_t expected) {
    out.clear();
    scratch_->raw.clear();
    scratch_->groups.clear();
    // Room for the pass with a little to spare, rather than the up to twice as much that growing
    // by doubling leaves, tens of thousands of tasks over.
    const std::size_t room = expected + expected / 16;
    if (out.capacity() < room) out.reserve(room);
    if (scratch_->raw.capacity() < room) scratch_->raw.reserve(room);
    if (scratch_->order.capacity() < room) scratch_->order.reserve(room);
}

std::size_t TaskRecordParser::take(std::string_view bytes, std::vector<KernelTask>& out, int64_t read_at) {
    Scratch& sc = *scratch_;
    std::size_t at = 0;
    while (bytes.size() - at >= sizeof(gravlen_task_head)) {
        gravlen_task_head head;
        std::memcpy(&head, bytes.data() + at, sizeof head);
        std::size_t need = sizeof head;
        if (head.blocks & GRAVLEN_BLOCK_GROUP) need += sizeof(gravlen_task_group);
        if (head.blocks & GRAVLEN_BLOCK_NAME) need += sizeof(gravlen_task_name);
        if (bytes.size() - at < need) break;
        const char* p = bytes.data() + at + sizeof head;

        KernelTask& t = out.emplace_back();
        Scratch::Raw& r = sc.raw.emplace_back();
        t.tid = head.tid;
        t.tgid = head.tgid;
        t.ppid = head.ppid;
        t.euid = head.euid;
        t.num_threads = head.num_threads;
        t.state = task_state_letter(head.state, head.exit_state);
        t.starttime = ticks(head.start_boottime);
        t.vsize = head.total_vm * page_size_;
        t.run_ns = head.sum_exec_runtime;
        t.mm = head.mm;
        // The program's own clock reading; the chunk's time only from one that gives none.
        t.read_at = head.read_ns != 0 ? static_cast<int64_t>(head.read_ns) : read_at;
        r.utime_ns = head.utime;
        r.stime_ns = head.stime;
        CpuSplit own = adjust_cputime(head.sum_exec_runtime, head.utime, head.stime, head.prev_utime, head.prev_stime);
        t.utime = ticks(own.utime);
        t.stime = ticks(own.stime);
        if (head.blocks & GRAVLEN_BLOCK_GROUP) {
            r.group = static_cast<uint32_t>(sc.groups.size());
            std::memcpy(&sc.groups.emplace_back(), p, sizeof(gravlen_task_group));
            p += sizeof(gravlen_task_group);
        }
        KernelThreadName parts{.comm = until_nul(head.comm, sizeof head.comm), .flags = head.flags};
        if (head.blocks & GRAVLEN_BLOCK_NAME) {
            gravlen_task_name name;
            std::memcpy(&name, p, sizeof name);
            parts.full_name = until_nul(name.full_name, sizeof name.full_name);
            parts.desc = until_nul(name.desc, sizeof name.desc);
            parts.attached = name.worker & GRAVLEN_WORKER_ATTACHED;
            parts.busy = name.worker & GRAVLEN_WORKER_BUSY;
            t.name = task_name(parts);
        } else {
            t.name.assign(parts.comm);
        }
        at += need;
    }
    return at;
}

namespace {

uint64_t order_key(const KernelTask& t, std::size_t index) {
    return uint64_t{t.tgid} << 32 | uint64_t{!t.leads()} << 31 | index;
}

}  // namespace

void TaskRecordParser::order_pass(const std::vector<KernelTask>& out) {
    Scratch& sc = *scratch_;
    auto& order = sc.order;
    order.clear();
    order.reserve(out.size());
    // Both programs give a process's tasks one after another, the walk in the order they were
    // made: then only the processes need ordering, when each run has its leader first and no
    // process comes in two runs.
    sc.runs.clear();
    bool in_runs = true;
    for (std::size_t i = 0; i < out.size() && in_runs;) {
        std::size_t end = i + 1;
        for (; end < out.size() && out[end].tgid == out[i].tgid; ++end) in_runs = in_runs && !out[end].leads();
        sc.runs.push_back({uint64_t{out[i].tgid} << 32 | i, static_cast<uint32_t>(end)});
        i = end;
    }
    if (in_runs) {
        auto by_key = [](const Scratch::Run& a, const Scratch::Run& b) { return a.key < b.key; };
        if (!std::is_sorted(sc.runs.begin(), sc.runs.end(), by_key)) std::sort(sc.runs.begin(), sc.runs.end(), by_key);
        for (std::size_t r = 1; r < sc.runs.size() && in_runs; ++r) {
            in_runs = sc.runs[r].key >> 32 != sc.runs[r - 1].key >> 32;
        }
    }
    if (in_runs) {
        for (const Scratch::Run& run : sc.runs) {
            for (std::size_t i = run.key & 0xffffffffu; i < run.end; ++i) order.push_back(order_key(out[i], i));
        }
    } else {
        for (std::size_t i = 0; i < out.size(); ++i) order.push_back(order_key(out[i], i));
        std::sort(order.begin(), order.end());
    }
    // Each process's threads in ascending tid: the walk gives them in the order they were made,
    // and one made after the pids came round has the lower tid.
    auto tid_at = [&](uint64_t entry) { return out[static_cast<std::size_t>(entry & Scratch::INDEX)].tid; };
    for (std::size_t i = 0; i < order.size();) {
        const uint64_t tgid = order[i] >> 32;
        std::size_t end = i + 1;
        while (end < order.size() && order[end] >> 32 == tgid) ++end;
        const std::size_t threads = out[static_cast<std::size_t>(order[i] & Scratch::INDEX)].leads() ? i + 1 : i;
        auto by_tid = [&](uint64_t a, uint64_t b) { return tid_at(a) < tid_at(b); };
        const auto from = order.begin() + static_cast<std::ptrdiff_t>(threads);
        const auto to = order.begin() + static_cast<std::ptrdiff_t>(end);
        if (!std::is_sorted(from, to, by_tid)) std::sort(from, to, by_tid);
        i = end;
    }
}

void TaskRecordParser::finish(std::vector<KernelTask>& out) {
    Scratch& sc = *scratch_;
    order_pass(out);
    auto& order = sc.order;
    auto index = [&](std::size_t k) { return static_cast<std::size_t>(order[k] & Scratch::INDEX); };

    bool orphans = false;
    for (std::size_t i = 0; i < order.size();) {
        KernelTask& leader = out[index(i)];
        std::size_t end = i + 1;
        while (end < order.size() && out[index(end)].tgid == leader.tgid) ++end;
        if (leader.leads() && sc.raw[index(i)].group != UINT32_MAX) {
            // The process's figures: what its ended threads left plus each live thread's.
            const gravlen_task_group& g = sc.groups[sc.raw[index(i)].group];
            uint64_t run = g.sum_exec_runtime;
            uint64_t ut = g.utime;
            uint64_t st = g.stime;
            for (std::size_t j = i; j < end; ++j) {
                run += out[index(j)].run_ns;
                ut += sc.raw[index(j)].utime_ns;
                st += sc.raw[index(j)].stime_ns;
            }
            CpuSplit whole = adjust_cputime(run, ut, st, g.prev_utime, g.prev_stime);
            leader.process_utime = ticks(whole.utime);
            leader.process_stime = ticks(whole.stime);
            leader.process_run_ns = run;
        } else {
            for (std::size_t j = i; j < end; ++j) out[index(j)].tid = 0;  // no task has tid 0
            orphans = true;
        }
        i = end;
    }

    // Into sorted order in place, one cycle of the permutation at a time.
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (order[k] & Scratch::PLACED) continue;
        KernelTask held = std::move(out[k]);
        std::size_t j = k;
        for (;;) {
            order[j] |= Scratch::PLACED;
            std::size_t from = index(j);
            if (from == k) {
                out[j] = std::move(held);
                break;
            }
            out[j] = std::move(out[from]);
            j = from;
        }
    }
    if (orphans) std::erase_if(out, [](const KernelTask& t) { return t.tid == 0; });
}

}  // namespace sys
