/*
 * Draws the GPU box with one line of text for each of the first two GPUs, or a notice when the
 * list is empty. Lines too long for the box wrap onto further rows.
 */
#include "ui/gpu_panel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "tui/widgets.hpp"
#include "ui/format.hpp"

namespace ui {

namespace {

constexpr std::size_t MAX_GPUS = 2;

std::string gpu_line(const metrics::GpuInfo& g) {
    std::string util = g.util ? fmt::format("{:.0f}%", double(*g.util)) : "-";
    // Both figures are needed; if either is absent the whole field is "-".
    std::string mem = g.mem_used && g.mem_total
                          ? fmt::format("{}/{}", format_bytes(*g.mem_used), format_bytes(*g.mem_total))
                          : "-";
    std::string temp = g.temp ? fmt::format("{:.0f}C", double(*g.temp)) : "-";
    return fmt::format("{} {} u:{} m:{} t:{}", truncate_text(g.vendor, 4), truncate_text(g.name, 10), util, mem,
                       temp);
}

}  // namespace

void draw_gpu_panel(tui::Buffer& buf, tui::Rect area, const std::vector<metrics::GpuInfo>& gpus) {
    tui::Rect inner = tui::draw_box(buf, area, tui::Style{}, "GPU");
    std::vector<std::string> lines;
    if (gpus.empty()) lines.emplace_back("No GPU detected");
    // GPUs past MAX_GPUS are left out without a hint.
    for (std::size_t i = 0; i < std::min(gpus.size(), MAX_GPUS); ++i) lines.push_back(gpu_line(gpus[i]));
    // Trim keeps wrapped rows from starting with a blank.
    tui::draw_wrapped(buf, inner, lines, tui::Wrap::Trim);
}

}  // namespace ui
