#include "sys/nvidia_smi.hpp"

#include <vector>

#include "sys/child.hpp"

namespace sys {

std::optional<std::string> run_nvidia_smi(std::chrono::milliseconds limit) {
    const std::optional<std::string> tool = find_in_path("nvidia-smi");
    if (!tool) return std::nullopt;
    const std::vector<std::string> argv = {
        "nvidia-smi",
        "--query-gpu=name,utilization.gpu,memory.used,memory.total,temperature.gpu",
        "--format=csv,noheader,nounits",
    };
    std::optional<ChildResult> run = run_child(*tool, argv, limit, NVIDIA_SMI_OUTPUT_MAX);
    if (!run || !run->exited_zero()) return std::nullopt;
    // Past the cap the last kept line is likely cut short; only whole lines count.
    if (run->truncated) {
        std::size_t lf = run->out.rfind('\n');
        run->out.resize(lf == std::string::npos ? 0 : lf + 1);
    }
    return std::move(run->out);
}

}  // namespace sys
