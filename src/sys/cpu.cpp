/*
 * Turns the kernel's running CPU tick counters into usage percentages. A refresh reads proc/stat
 * under the root, parses it into overall and per-CPU counters, compares them with the stored
 * reading and then stores the new one. The constructor takes the first reading, so the first
 * refresh covers the time since construction.
 */
#include "sys/cpu.hpp"

#include <utility>

#include "base/line.hpp"
#include "base/number.hpp"
#include "base/path.hpp"
#include "sys/file.hpp"
#include "sys/text.hpp"

namespace sys {
namespace {

CpuTicks parse_cpu_fields(std::string_view rest) {
    // user nice system idle iowait irq softirq steal [guest guest_nice]
    uint64_t f[8] = {};
    // Stops before the guest fields: the kernel already counts guest time in user and nice, so
    // adding it would count it twice.
    for (int i = 0; i < 8; ++i) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        auto v = base::take_u64(rest);
        if (!v) break;  // older kernels have fewer fields
        f[i] = *v;
    }
    CpuTicks t;
    t.busy = f[0] + f[1] + f[2] + f[5] + f[6] + f[7];
    t.total = t.busy + f[3] + f[4];
    return t;
}

}  // namespace

CpuReading parse_proc_stat(std::string_view text) {
    CpuReading reading;
    while (!text.empty()) {
        std::string_view line = base::take_line(text);
        if (!line.starts_with("cpu")) continue;
        std::string_view rest = line.substr(3);
        if (!rest.empty() && rest.front() == ' ') {
            reading.all = parse_cpu_fields(rest);
        } else if (base::take_u64(rest)) {
            // The test above has consumed the CPU's number, leaving only tick fields; entries keep
            // the order of the lines.
            reading.per_cpu.push_back(parse_cpu_fields(rest));
        }
    }
    return reading;
}

CpuReading read_cpu_ticks(const std::string& root) {
    std::string text;
    if (!read_file(base::join_path(root, "proc/stat"), text)) return {};
    return parse_proc_stat(text);
}

float cpu_usage(const CpuTicks& before, const CpuTicks& after) {
    // Counters may step back (iowait does on some kernels): treat that as no time passed.
    uint64_t total = after.total > before.total ? after.total - before.total : 0;
    uint64_t busy = after.busy > before.busy ? after.busy - before.busy : 0;
    if (total == 0) return 0.0f;
    // Busy can outgrow total when iowait steps back: busy up 50 with iowait down 10 makes total
    // 40, and the cap gives 100% instead of 125%.
    if (busy > total) busy = total;
    return static_cast<float>(static_cast<double>(busy) / static_cast<double>(total) * 100.0);
}

CpuMeter::CpuMeter(std::string root) : root_(std::move(root)), previous_(read_cpu_ticks(root_)) {}

CpuUsage CpuMeter::refresh() {
    CpuReading now = read_cpu_ticks(root_);
    CpuUsage usage;
    usage.total = cpu_usage(previous_.all, now.all);
    usage.per_cpu.reserve(now.per_cpu.size());
    for (std::size_t i = 0; i < now.per_cpu.size(); ++i) {
        // A CPU that just came online has no earlier reading.
        usage.per_cpu.push_back(i < previous_.per_cpu.size() ? cpu_usage(previous_.per_cpu[i], now.per_cpu[i]) : 0.0f);
    }
    previous_ = std::move(now);
    return usage;
}

}  // namespace sys
