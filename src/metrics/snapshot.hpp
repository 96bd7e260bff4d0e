#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "metrics/gpu_info.hpp"
#include "metrics/proc_row.hpp"

namespace metrics {

struct DiskRow {
    std::string mount_point;
    std::string fs_type;
    uint64_t total = 0;  // bytes
    uint64_t used = 0;   // total minus available, never below 0

    friend bool operator==(const DiskRow&, const DiskRow&) = default;
};

// One refresh's worth of metrics, as plain owned values.
struct Snapshot {
    std::string host;
    uint32_t pid_max = 0;  // the kernel's pid limit at start-up (highest pid + 1); 0 when unknown
    uint64_t uptime_secs = 0;
    std::array<double, 3> load_avg{};
    float cpu_total = 0.0f;
    std::vector<float> cpu_per_core;
    uint64_t mem_total = 0;
    uint64_t mem_used = 0;
    uint64_t swap_total = 0;
    uint64_t swap_used = 0;
    std::vector<DiskRow> disks;
    std::vector<ProcRow> procs;
    uint64_t proc_count = 0;
    uint64_t net_rx_total = 0;
    uint64_t net_tx_total = 0;
    std::vector<std::string> net_ifaces;
    std::vector<GpuInfo> gpus;
};

}  // namespace metrics
