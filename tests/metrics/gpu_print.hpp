#pragma once
// Readable GpuInfo values in failure messages.
#include <optional>
#include <ostream>

#include "metrics/gpu_info.hpp"

// In the namespace of GpuInfo, where gtest looks for it.
namespace metrics {

template <typename T>
void print_opt(std::ostream* os, const std::optional<T>& v) {
    if (v) *os << *v; else *os << "-";
}

inline void PrintTo(const GpuInfo& g, std::ostream* os) {
    *os << "{" << g.vendor << " '" << g.name << "' util=";
    print_opt(os, g.util);
    *os << " used=";
    print_opt(os, g.mem_used);
    *os << " total=";
    print_opt(os, g.mem_total);
    *os << " temp=";
    print_opt(os, g.temp);
    *os << "}";
}

}  // namespace metrics
