// What asking statvfs off the loop's thread costs per refresh, against calling it in place, over
// this machine's disk list (bench/namespace_levels.sh runs it over 1,000 bind mounts). The CPU
// column is the whole process's, the workers' included.
#include <benchmark/benchmark.h>
#include <sys/statvfs.h>

#include "sys/mounts.hpp"

namespace {

void BM_DiskSpaceOffThread(benchmark::State& state) {
    sys::SpaceReader space;
    auto disks = sys::list_disks("/", space);
    for (auto _ : state) sys::refresh_disk_space("/", disks, space);
    state.counters["mounts"] = static_cast<double>(disks.size());
}
BENCHMARK(BM_DiskSpaceOffThread)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

// A fixed number of passes, for counting what they create: strace -f -c -e trace=clone,clone3.
void BM_DiskSpacePasses(benchmark::State& state) { BM_DiskSpaceOffThread(state); }
BENCHMARK(BM_DiskSpacePasses)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(200);

void BM_DiskSpaceInPlace(benchmark::State& state) {
    auto disks = sys::list_disks("/");
    for (auto _ : state) {
        for (const auto& disk : disks) {
            struct statvfs st{};
            benchmark::DoNotOptimize(::statvfs(disk.mount_point.c_str(), &st));
        }
    }
    state.counters["mounts"] = static_cast<double>(disks.size());
}
BENCHMARK(BM_DiskSpaceInPlace)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
