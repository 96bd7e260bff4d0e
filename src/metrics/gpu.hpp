#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/gpu_info.hpp"

namespace metrics {

// How long nvidia-smi may run before it is killed and its refresh gets no NVIDIA entries.
inline constexpr std::chrono::milliseconds NVIDIA_SMI_TIMEOUT{2000};

// NVIDIA GPUs from `nvidia-smi` (found through PATH), then AMD GPUs from <root>/sys/class/drm.
std::vector<GpuInfo> probe_gpus(const std::string& root = "/");
std::vector<GpuInfo> probe_nvidia(std::chrono::milliseconds timeout = NVIDIA_SMI_TIMEOUT);
std::vector<GpuInfo> probe_amd(const std::string& drm_dir = "/sys/class/drm");
// The CSV that nvidia-smi prints, one GPU a line.
std::vector<GpuInfo> parse_nvidia_csv(std::string_view output);

}  // namespace metrics
