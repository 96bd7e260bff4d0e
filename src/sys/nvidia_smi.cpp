/*
 * Runs the tool under a time limit and an output cap, then turns its CSV into one reading per
 * line. The two functions share only the text: the parser indexes fields in the order the query
 * names them, so the two must change together.
 */
#include "sys/nvidia_smi.hpp"
#include "sys/text.hpp"
#include "base/utf8.hpp"
#include "base/line.hpp"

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
        // "a,1\nb,2" becomes "a,1\n"; with no newline at all the result is an empty string, not
        // nullopt.
        std::size_t lf = run->out.rfind('\n');
        run->out.resize(lf == std::string::npos ? 0 : lf + 1);
    }
    return std::move(run->out);
}

std::vector<NvidiaReading> parse_nvidia_smi_csv(std::string_view output) {
    // The views in `rest` and `fields` point into this copy, so it must outlive the loop; the
    // readings own their names.
    std::string text = base::sanitize_utf8(output, base::Utf8Repair::MaximalRun);
    std::vector<NvidiaReading> gpus;
    std::string_view rest = text;
    std::vector<std::string_view> fields;
    while (!rest.empty()) {
        std::string_view line = base::take_line(rest);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        fields.clear();
        for (;;) {
            std::size_t comma = line.find(',');
            // Without a comma the npos length takes the whole remainder, so the last field is
            // stored before the loop ends.
            fields.push_back(trim_unicode_space(line.substr(0, comma)));
            if (comma == std::string_view::npos) break;
            line.remove_prefix(comma + 1);
        }
        // An empty line yields one empty field and is dropped here; fields past the fifth are
        // ignored.
        if (fields.size() < 5) continue;
        gpus.push_back(NvidiaReading{
            .name = std::string(fields[0]),
            .util = parse_opt_f32(fields[1]),
            .mem_used_mib = parse_opt_u64(fields[2]),
            .mem_total_mib = parse_opt_u64(fields[3]),
            .temp = parse_opt_f32(fields[4]),
        });
    }
    return gpus;
}


}  // namespace sys
