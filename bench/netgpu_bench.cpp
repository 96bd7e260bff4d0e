// Cost of one refresh's network and GPU reads.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "metrics/gpu.hpp"
#include "metrics/network.hpp"

using namespace metrics;

namespace {

// Times the network and GPU readers separately: the interface table on the live system, the CSV
// parser on fixed text, the AMD probe on a fixture tree, and the NVIDIA probe under a changed
// PATH. For the last, with_path sets the variable, runs the whole benchmark loop and then restores
// it, so the swap itself is not timed.
const std::string TOOLS = std::string(GRAVLEN_FIXTURES) + "/../metrics/fake-tools/";

// Runs `body` with `dir` as the whole search path (or in front of it).
void with_path(const std::string& dir, bool prepend, benchmark::State& state, void (*body)(benchmark::State&)) {
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (prepend ? dir + ":" + old : dir).c_str(), 1);
    body(state);
    ::setenv("PATH", old.c_str(), 1);
}

void probe_loop(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(probe_nvidia());
}

void BM_InterfaceRefreshLive(benchmark::State& state) {
    InterfaceTable table("/");
    for (auto _ : state) {
        table.refresh();
        benchmark::DoNotOptimize(table.rx_total() + table.tx_total());
    }
    state.counters["interfaces"] = static_cast<double>(table.names().size());
}
// bench/namespace_levels.sh runs it over 1,000 interfaces of a namespace of its own.
BENCHMARK(BM_InterfaceRefreshLive)->Unit(benchmark::kMicrosecond);

void BM_ParseNvidiaCsv8(benchmark::State& state) {
    std::string out;
    for (int i = 0; i < 8; ++i) out += "NVIDIA GeForce RTX 4090, 45, 2048, 24564, 60\n";
    for (auto _ : state) benchmark::DoNotOptimize(parse_nvidia_csv(out));
}
BENCHMARK(BM_ParseNvidiaCsv8);

void BM_ProbeAmdFixture(benchmark::State& state) {
    // Built outside the loop so that only the probe is timed.
    std::string drm = std::string(GRAVLEN_FIXTURES) + "/drm-amd/sys/class/drm";
    for (auto _ : state) benchmark::DoNotOptimize(probe_amd(drm));
}
BENCHMARK(BM_ProbeAmdFixture);

// Replacing PATH entirely hides any installed tool, so this times the probe's failure path.
void BM_ProbeNvidiaMissingTool(benchmark::State& state) { with_path("/nonexistent", false, state, probe_loop); }
BENCHMARK(BM_ProbeNvidiaMissingTool)->Unit(benchmark::kMicrosecond);

// Prepending makes the fake tool win over an installed one, while the rest of PATH stays
// reachable.
void BM_ProbeNvidiaFakeTool(benchmark::State& state) { with_path(TOOLS + "sample", true, state, probe_loop); }
BENCHMARK(BM_ProbeNvidiaFakeTool)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
