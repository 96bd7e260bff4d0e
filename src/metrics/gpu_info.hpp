#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace metrics {

struct GpuInfo {
    std::string vendor;  // "NVIDIA" or "AMD"
    std::string name;
    std::optional<float> util;        // percent
    std::optional<uint64_t> mem_used;  // bytes
    std::optional<uint64_t> mem_total; // bytes
    std::optional<float> temp;        // degrees Celsius

    friend bool operator==(const GpuInfo&, const GpuInfo&) = default;
};

}  // namespace metrics
