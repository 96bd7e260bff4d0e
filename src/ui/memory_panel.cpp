/*
 * Draws the memory box: one gauge for RAM and one for swap, both built by the same helper so that
 * their labels and scaling agree.
 */
#include "ui/memory_panel.hpp"

#include <fmt/format.h>

#include "tui/widgets.hpp"
#include "ui/format.hpp"

namespace ui {

namespace {

void draw_usage_gauge(tui::Buffer& buf, tui::Rect row, const char* name, uint64_t used, uint64_t total,
                      tui::Color color) {
    // A total of 0, as on a machine without swap, gives 0 % and an empty gauge instead of a
    // division by zero.
    double p = usage_percent(used, total);
    std::string label = fmt::format("{} {:5.1f}%  {}/{}", name, p, format_bytes(used), format_bytes(total));
    tui::draw_gauge(buf, row, gauge_percent(p), label, tui::Style{.fg = color});
}

}  // namespace

void draw_memory_panel(tui::Buffer& buf, tui::Rect area, const app::AppState& state) {
    tui::Rect inner = tui::draw_box(buf, area, tui::Style{}, "Memory");
    // With fewer than two rows neither gauge is drawn.
    if (inner.height < 2) return;
    // One row each; any further rows stay empty.
    tui::Rect mem_row{inner.x, inner.y, inner.width, 1};
    tui::Rect swap_row{inner.x, uint16_t(inner.y + 1), inner.width, 1};
    const metrics::Snapshot& s = state.snapshot;
    draw_usage_gauge(buf, mem_row, "mem", s.mem_used, s.mem_total, tui::Color::Green);
    draw_usage_gauge(buf, swap_row, "swap", s.swap_used, s.swap_total, tui::Color::Yellow);
}

}  // namespace ui
