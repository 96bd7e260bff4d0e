/*
 * Draws the CPU box: a gauge for the total on the first inner row and, below it, a grid with one
 * padded cell per core. Each grid row is put together as a single string, so the cells line up
 * only because core_cell pads them to the same width.
 */
#include "ui/cpu_panel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tui/widgets.hpp"
#include "ui/format.hpp"

namespace ui {

namespace {

constexpr uint16_t CORE_CELL_WIDTH = 20;

const tui::Style TOTAL_STYLE{.fg = tui::Color::Cyan, .add = tui::BOLD};
const tui::Style CORE_STYLE{.fg = tui::Color::Gray};

std::string core_cell(std::size_t i, float usage) {
    // The value is shown as collected; only the bar is clamped.
    std::string cell = fmt::format("cpu{:02} {} {:4.1f}%", i, core_bar(usage), double(usage));
    // Measured in columns, not bytes: the bar's characters take three bytes each, so padding by
    // size() would come out short.
    std::size_t w = tui::display_width(cell);
    if (w < CORE_CELL_WIDTH) cell.append(CORE_CELL_WIDTH - w, ' ');
    return cell;
}

}  // namespace

void draw_cpu_panel(tui::Buffer& buf, tui::Rect area, const app::AppState& state) {
    tui::Rect inner = tui::draw_box(buf, area, tui::Style{}, "CPU");
    if (inner.height < 2 || inner.width < 10) return;
    auto parts = tui::split(inner, tui::Direction::Vertical,
                            {tui::Constraint::exact(1), tui::Constraint::at_least(1)});

    const metrics::Snapshot& snap = state.snapshot;
    float total = std::clamp(snap.cpu_total, 0.0f, 100.0f);
    tui::draw_gauge(buf, parts[0], gauge_percent(total), fmt::format("total {:5.1f}%", double(total)),
                    TOTAL_STYLE);

    const auto& cores = snap.cpu_per_core;
    tui::Rect grid = parts[1];
    if (cores.empty() || grid.height == 0) return;

    std::size_t rows = grid.height;
    // A grid narrower than one cell still gets one column, which draw_paragraph cuts at the edge.
    std::size_t cols = std::max<std::size_t>(1, grid.width / CORE_CELL_WIDTH);
    std::size_t capacity = rows * cols;
    std::size_t shown = std::min(cores.size(), capacity);

    // Column by column, so neighbouring cores read top to bottom.
    std::vector<std::string> lines(rows);
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < cols; ++c) {
            // With 4 rows and 2 columns, row 1 holds cores 1 and 5.
            std::size_t i = r + c * rows;
            if (i < shown) lines[r] += core_cell(i, cores[i]);
        }
    }
    // The grid has at least one row here, so back() is valid; 10 cores in a capacity of 8 add " +2
    // more".
    if (cores.size() > capacity) lines.back() += fmt::format(" +{} more", cores.size() - capacity);
    tui::draw_paragraph(buf, grid, lines, CORE_STYLE);
}

}  // namespace ui
