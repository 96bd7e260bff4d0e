#pragma once
// CPU time from <root>/proc/stat and the usage between two readings.
#include <cstdint>
#include <string>
#include <vector>

namespace sys {

struct CpuTicks {
    uint64_t busy = 0;   // user+nice+system+irq+softirq+steal (guest time is already in user/nice)
    uint64_t total = 0;  // busy plus idle and iowait
};

struct CpuReading {
    CpuTicks all;
    std::vector<CpuTicks> per_cpu;  // in the order of the cpuN lines
};

CpuReading parse_proc_stat(std::string_view text);
CpuReading read_cpu_ticks(const std::string& root = "/");

// Percent busy between two readings, 0 to 100; 0 when no ticks passed.
float cpu_usage(const CpuTicks& before, const CpuTicks& after);

struct CpuUsage {
    float total = 0.0f;
    std::vector<float> per_cpu;
};

// Keeps the previous reading so each refresh reports the usage since the one before.
class CpuMeter {
public:
    explicit CpuMeter(std::string root = "/");
    CpuUsage refresh();

private:
    std::string root_;
    CpuReading previous_;
};

}  // namespace sys
