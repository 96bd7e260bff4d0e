// Cost of one refresh and of one task-reader pass.
//
// Besides the usual benchmark flags, `refresh_bench --passes=N [--collector]` runs N task-reader
// passes (or N collector refreshes) on the live machine and nothing else, so that
// `strace -c -f` over it counts the system calls of exactly those passes plus a fixed start-up.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "metrics/collector.hpp"
#include "metrics/proc_row.hpp"
#include "sys/host.hpp"
#include "sys/tasks.hpp"

using namespace metrics;

namespace {

using Clock = std::chrono::steady_clock;

void BM_CollectorRefresh(benchmark::State& state) {
    SystemCollector collector;
    double tasks = 0;
    for (auto _ : state) {
        auto result = collector.refresh();
        tasks += static_cast<double>(result.snapshot.procs.size());
        benchmark::DoNotOptimize(result);
    }
    state.counters["tasks"] = benchmark::Counter(tasks, benchmark::Counter::kAvgIterations);
    state.counters["per_task"] = benchmark::Counter(tasks, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CollectorRefresh)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with the caches full of other things before each refresh, as after the half second
// between two: what the reader and the rows cost when each task's state comes from memory.
void BM_CollectorRefreshCold(benchmark::State& state) {
    SystemCollector collector;
    std::vector<char> other(std::size_t{64} << 20);
    for (auto _ : state) {
        state.PauseTiming();
        for (std::size_t i = 0; i < other.size(); i += 64) other[i] = static_cast<char>(other[i] + 1);
        benchmark::ClobberMemory();
        state.ResumeTiming();
        auto result = collector.refresh();
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_CollectorRefreshCold)->Unit(benchmark::kMillisecond)->UseRealTime();

// Steady-state passes: the start-up passes (which may use workers) are taken before timing.
void time_passes(benchmark::State& state, sys::TaskReader& reader, uint64_t uptime) {
    reader.read(uptime, Clock::now());
    reader.read(uptime, Clock::now());
    double tasks = 0;
    for (auto _ : state) {
        const auto& entries = reader.read(uptime, Clock::now());
        tasks += static_cast<double>(entries.size());
        benchmark::DoNotOptimize(entries.data());
    }
    state.counters["tasks"] = benchmark::Counter(tasks, benchmark::Counter::kAvgIterations);
    state.counters["per_task"] = benchmark::Counter(tasks, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["kept_fds"] = static_cast<double>(reader.kept_descriptors());
}

void BM_TaskReaderLive(benchmark::State& state) {
    sys::TaskReader reader;
    time_passes(state, reader, 0);
}
BENCHMARK(BM_TaskReaderLive)->Unit(benchmark::kMillisecond)->UseRealTime();

// Without kept descriptors: every task is opened, read and closed again.
void BM_TaskReaderLiveNoKeep(benchmark::State& state) {
    sys::TaskReader reader({.fd_budget = 0});
    time_passes(state, reader, 0);
}
BENCHMARK(BM_TaskReaderLiveNoKeep)->Unit(benchmark::kMillisecond)->UseRealTime();

// Sorts of a copy of `rows` in the default order, largest CPU share first; the copy untimed.
void time_sorts(benchmark::State& state, const std::vector<ProcRow>& rows) {
    for (auto _ : state) {
        state.PauseTiming();
        auto given = rows;
        state.ResumeTiming();
        sort_rows(given, SortKey::Cpu, true);
        benchmark::DoNotOptimize(given.data());
    }
}

// The rows of a refresh as the reader gives them, in pid order, one in fifty with a share, the
// others at 0.
void BM_SortRowsByCpu(benchmark::State& state) {
    std::vector<ProcRow> rows(static_cast<std::size_t>(state.range(0)));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i].pid = static_cast<uint32_t>(i + 1);
        rows[i].cpu = i % 50 == 7 ? static_cast<float>(i % 13) + 0.5f : 0.0f;
        rows[i].command = "worker";
    }
    time_sorts(state, rows);
}
BENCHMARK(BM_SortRowsByCpu)->Arg(5000)->Arg(20000)->Unit(benchmark::kMicrosecond);

// The same where pids came round: each process's four threads have tids past the later
// processes' pids, so the rows of a zero share are not in pid order.
void BM_SortRowsByCpuPidsCameRound(benchmark::State& state) {
    const auto processes = static_cast<uint32_t>(state.range(0) / 4);
    std::vector<ProcRow> rows;
    for (uint32_t p = 0; p < processes; ++p) {
        ProcRow leader;
        leader.pid = 300 + p;
        leader.cpu = p % 50 == 7 ? static_cast<float>(p % 13) + 0.5f : 0.0f;
        leader.command = "worker";
        rows.push_back(leader);
        for (uint32_t t = 0; t < 3; ++t) {
            ProcRow thread = leader;
            thread.pid = 300 + processes + p * 3 + t;
            thread.cpu = 0.0f;
            rows.push_back(thread);
        }
    }
    time_sorts(state, rows);
}
BENCHMARK(BM_SortRowsByCpuPidsCameRound)->Arg(5000)->Arg(20000)->Unit(benchmark::kMicrosecond);

void BM_TaskReaderFixture(benchmark::State& state) {
    sys::TaskReader reader({.root = GRAVLEN_FIXTURES "/proc-tree", .clk_tck = 100, .page_size = 4096});
    time_passes(state, reader, 10000);
}
BENCHMARK(BM_TaskReaderFixture)->Unit(benchmark::kMicrosecond);

int run_passes(long passes, bool collector) {
    std::size_t tasks = 0;
    if (collector) {
        SystemCollector c;
        for (long i = 0; i < passes; ++i) tasks = c.refresh().snapshot.procs.size();
    } else {
        sys::TaskReader reader;
        reader.read(0, Clock::now());
        for (long i = 0; i < passes; ++i) tasks = reader.read(0, Clock::now()).size();
    }
    // Peak resident memory of the whole run, for the memory side of the comparison.
    std::string status;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            if (std::strncmp(line, "VmHWM:", 6) == 0) status = line + 6;
        }
        std::fclose(f);
    }
    while (!status.empty() && (status.front() == ' ' || status.front() == '\t')) status.erase(0, 1);
    std::printf("passes %ld tasks %zu peak rss %s", passes, tasks, status.empty() ? "?\n" : status.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    long passes = 0;
    bool collector = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--passes=", 9) == 0) passes = std::atol(argv[i] + 9);
        if (std::strcmp(argv[i], "--collector") == 0) collector = true;
    }
    if (passes > 0) return run_passes(passes, collector);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
