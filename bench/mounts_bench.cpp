// What asking statvfs off the loop's thread costs per refresh, against calling it in place, over
// this machine's disk list.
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
BENCHMARK(BM_DiskSpaceOffThread)->Unit(benchmark::kMicrosecond)->UseRealTime();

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
