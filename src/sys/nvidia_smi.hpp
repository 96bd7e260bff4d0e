#pragma once
// The NVIDIA driver's nvidia-smi, asked for the figures of every GPU.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace sys {

// Enough for thousands of GPUs; anything beyond is drained and dropped.
inline constexpr std::size_t NVIDIA_SMI_OUTPUT_MAX = 1 << 20;

// The CSV that `nvidia-smi` (found through the search path) prints for the query of name,
// utilisation, memory used, memory total and temperature, one GPU a line, whole lines only;
// nullopt when it is not found, cannot start, fails or does not end within `limit`.
std::optional<std::string> run_nvidia_smi(std::chrono::milliseconds limit);

}  // namespace sys
