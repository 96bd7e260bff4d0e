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
    state.counters["walk_verified_insns"] = static_cast<double>(pass->walk_verified_instructions());
    state.counters["walks"] = pass->walks() ? 1 : 0;
}
BENCHMARK(BM_KernelTaskPass)->Unit(benchmark::kMillisecond);

// Loading (on a thread of its own, so the real time): libbpf reading the kernel's BTF, the
// verifier, the attachment and a first chunk read.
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
BENCHMARK(BM_KernelTaskPassOpen)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
