#pragma once
// The NVIDIA driver's nvidia-smi, asked for the figures of every GPU.
#include <chrono>
#include <cstddef>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sys {

// Enough for thousands of GPUs; anything beyond is drained and dropped.
inline constexpr std::size_t NVIDIA_SMI_OUTPUT_MAX = 1 << 20;

// The CSV that `nvidia-smi` (found through the search path) prints for the query of name,
// utilisation, memory used, memory total and temperature, one GPU a line, whole lines only;
// nullopt when it is not found, cannot start, fails or does not end within `limit`.
std::optional<std::string> run_nvidia_smi(std::chrono::milliseconds limit);

// One GPU's line of that CSV.
struct NvidiaReading {
    std::string name;
    std::optional<float> util;
    std::optional<uint64_t> mem_used_mib;
    std::optional<uint64_t> mem_total_mib;
    std::optional<float> temp;
};
// Every line of at least five fields, each trimmed of Unicode white space; the text is repaired to
// UTF-8 first.
std::vector<NvidiaReading> parse_nvidia_smi_csv(std::string_view output);

}  // namespace sys
