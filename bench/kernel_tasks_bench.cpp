// Cost of one kernel task pass (root only): every task of the machine read through the BPF task
// iterator into records, as the task reader would take them. Start a load first, for instance
// `build/bench/loadgen -p 1000 -t 5`, and compare with `build/bench/statfloor`.
#include <benchmark/benchmark.h>

#include <vector>

#include "sys/kernel_tasks.hpp"

namespace {

void BM_KernelTaskPass(benchmark::State& state) {
    auto pass = sys::KernelTaskPass::open();
    if (!pass) {
        state.SkipWithError("the kernel task pass cannot run here (needs root, kernel BTF and a build with it)");
        return;
    }
    std::vector<sys::KernelTask> tasks;
    double total = 0;
    for (auto _ : state) {
        if (!pass->read(tasks)) {
            state.SkipWithError("a read of the pass failed");
            return;
        }
        total += static_cast<double>(tasks.size());
        benchmark::DoNotOptimize(tasks.data());
    }
    state.counters["tasks"] = benchmark::Counter(total, benchmark::Counter::kAvgIterations);
    state.counters["per_task"] = benchmark::Counter(total, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["verified_insns"] = static_cast<double>(pass->verified_instructions());
}
BENCHMARK(BM_KernelTaskPass)->Unit(benchmark::kMillisecond);

// Loading: the verifier's pass over the program, the attachment and a first chunk read.
void BM_KernelTaskPassOpen(benchmark::State& state) {
    for (auto _ : state) {
        auto pass = sys::KernelTaskPass::open();
        if (!pass) {
            state.SkipWithError("the kernel task pass cannot run here");
            return;
        }
        benchmark::DoNotOptimize(pass.get());
    }
}
BENCHMARK(BM_KernelTaskPassOpen)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace


#ifdef GRAVLEN_BPF_CHANGED_EXPERIMENT
// EXPERIMENT: the kernel keeps each task's last run time and state in task storage and writes a
// full record only for the tasks that changed or whose turn it is (one in eight per pass); the
// others get 12 bytes and their last record comes from a cache kept here.
#include <algorithm>
#include <cstring>
#include <unordered_map>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <unistd.h>

#include "task_iter_changed.skel.h"
#include "task_record.h"

namespace {

struct ChangedPass {
    struct Cached {
        sys::KernelTask task;
        uint64_t utime_ns = 0, stime_ns = 0;
        gravlen_task_group group{};
        uint32_t pass = 0;
    };
    task_iter_changed* skel = nullptr;
    bpf_link* link = nullptr;
    std::unordered_map<uint32_t, Cached> cache;
    std::vector<char> buf = std::vector<char>(128 * 1024);
    std::vector<Cached*> staged;
    std::vector<uint64_t> order;
    uint32_t pass = 0;
    uint64_t ns_per_tick = 1'000'000'000 / static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
    uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    std::size_t full_records = 0;

    ~ChangedPass() {
        bpf_link__destroy(link);
        task_iter_changed__destroy(skel);
    }
    bool open() {
        skel = task_iter_changed__open_and_load();
        if (!skel) return false;
        link = bpf_program__attach_iter(skel->progs.dump_changed_tasks, nullptr);
        return link != nullptr;
    }
    std::size_t parse(std::size_t size) {
        std::size_t at = 0;
        while (size - at >= 12) {
            uint32_t word[3];
            std::memcpy(word, buf.data() + at, sizeof word);
            if (word[2] == 0xffffffffu) {
                auto it = cache.find(word[0]);
                if (it != cache.end()) {
                    it->second.pass = pass;
                    staged.push_back(&it->second);
                }
                at += 12;
                continue;
            }
            if (size - at < sizeof(gravlen_task_head)) break;
            gravlen_task_head head;
            std::memcpy(&head, buf.data() + at, sizeof head);
            std::size_t need = sizeof head;
            if (head.blocks & GRAVLEN_BLOCK_GROUP) need += sizeof(gravlen_task_group);
            if (head.blocks & GRAVLEN_BLOCK_NAME) need += sizeof(gravlen_task_name);
            if (size - at < need) break;
            const char* p = buf.data() + at + sizeof head;
            Cached& c = cache[head.tid];
            ++full_records;
            sys::KernelTask& t = c.task;
            t.tid = head.tid;
            t.tgid = head.tgid;
            t.ppid = head.ppid;
            t.euid = head.euid;
            t.num_threads = head.num_threads;
            t.state = sys::task_state_letter(head.state, head.exit_state);
            t.starttime = head.start_boottime / ns_per_tick;
            t.vsize = head.total_vm * page;
            t.run_ns = head.sum_exec_runtime;
            t.mm = head.mm;
            c.utime_ns = head.utime;
            c.stime_ns = head.stime;
            auto own = sys::adjust_cputime(head.sum_exec_runtime, head.utime, head.stime, head.prev_utime, head.prev_stime);
            t.utime = own.utime / ns_per_tick;
            t.stime = own.stime / ns_per_tick;
            if (head.blocks & GRAVLEN_BLOCK_GROUP) {
                std::memcpy(&c.group, p, sizeof c.group);
                p += sizeof c.group;
            }
            sys::KernelThreadName parts{.comm = {head.comm, strnlen(head.comm, sizeof head.comm)}, .flags = head.flags};
            if (head.blocks & GRAVLEN_BLOCK_NAME) {
                gravlen_task_name name;
                std::memcpy(&name, p, sizeof name);
                parts.full_name = {name.full_name, strnlen(name.full_name, sizeof name.full_name)};
                parts.desc = {name.desc, strnlen(name.desc, sizeof name.desc)};
                parts.attached = name.worker & GRAVLEN_WORKER_ATTACHED;
                parts.busy = name.worker & GRAVLEN_WORKER_BUSY;
                t.name = sys::task_name(parts);
            } else {
                t.name.assign(parts.comm);
            }
            c.pass = pass;
            staged.push_back(&c);
            at += need;
        }
        return at;
    }
    bool read(std::vector<sys::KernelTask>& out) {
        ++pass;
        skel->bss->pass_number = pass;
        staged.clear();
        int fd = bpf_iter_create(bpf_link__fd(link));
        if (fd < 0) return false;
        std::size_t have = 0;
        for (;;) {
            ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
            if (n < 0) {
                ::close(fd);
                return false;
            }
            if (n == 0) break;
            have += static_cast<std::size_t>(n);
            std::size_t used = parse(have);
            std::memmove(buf.data(), buf.data() + used, have - used);
            have -= used;
        }
        ::close(fd);
        std::erase_if(cache, [&](const auto& kv) { return kv.second.pass != pass; });
        order.clear();
        for (std::size_t i = 0; i < staged.size(); ++i) {
            const auto& t = staged[i]->task;
            order.push_back(uint64_t{t.tgid} << 32 | uint64_t{!t.leads()} << 31 | i);
        }
        if (!std::is_sorted(order.begin(), order.end())) std::sort(order.begin(), order.end());
        auto at = [&](std::size_t k) -> Cached& { return *staged[order[k] & 0x7fffffffu]; };
        out.clear();
        for (std::size_t i = 0; i < order.size();) {
            std::size_t end = i + 1;
            uint32_t tgid = at(i).task.tgid;
            while (end < order.size() && at(end).task.tgid == tgid) ++end;
            Cached& leader = at(i);
            if (leader.task.leads()) {
                uint64_t run = leader.group.sum_exec_runtime, ut = leader.group.utime, st = leader.group.stime;
                for (std::size_t j = i; j < end; ++j) {
                    run += at(j).task.run_ns;
                    ut += at(j).utime_ns;
                    st += at(j).stime_ns;
                }
                auto whole = sys::adjust_cputime(run, ut, st, leader.group.prev_utime, leader.group.prev_stime);
                leader.task.process_utime = whole.utime / ns_per_tick;
                leader.task.process_stime = whole.stime / ns_per_tick;
                leader.task.process_run_ns = run;
                for (std::size_t j = i; j < end; ++j) out.push_back(at(j).task);
            }
            i = end;
        }
        return true;
    }
};

void BM_KernelTaskPassChangedOnly(benchmark::State& state) {
    ChangedPass pass;
    if (!pass.open()) {
        state.SkipWithError("the changed-only variant would not load");
        return;
    }
    std::vector<sys::KernelTask> tasks;
    pass.read(tasks);
    pass.full_records = 0;
    double total = 0;
    for (auto _ : state) {
        if (!pass.read(tasks)) {
            state.SkipWithError("a read failed");
            return;
        }
        total += static_cast<double>(tasks.size());
        benchmark::DoNotOptimize(tasks.data());
    }
    state.counters["tasks"] = benchmark::Counter(total, benchmark::Counter::kAvgIterations);
    state.counters["per_task"] = benchmark::Counter(total, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["full_share"] = static_cast<double>(pass.full_records) / total;
    bpf_prog_info info{};
    uint32_t size = sizeof info;
    bpf_obj_get_info_by_fd(bpf_program__fd(pass.skel->progs.dump_changed_tasks), &info, &size);
    state.counters["verified_insns"] = info.verified_insns;
}
BENCHMARK(BM_KernelTaskPassChangedOnly)->Unit(benchmark::kMillisecond);

}  // namespace
#endif

BENCHMARK_MAIN();
