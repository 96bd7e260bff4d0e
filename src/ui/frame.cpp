/*
 * Lays out and draws the whole dashboard: a header row, the body and a footer row of key hints.
 * The body's left column stacks the CPU box, the memory and disk row and the process table. A wide
 * terminal adds a right column for GPU and network, with the details above them when switched on;
 * a narrow one puts the details under the table and squeezes GPU and network into one line of
 * text. Everything is computed anew from the state on each call, with no layout kept between
 * frames.
 */
#include "ui/frame.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tui/widgets.hpp"
#include "ui/cpu_panel.hpp"
#include "ui/details_panel.hpp"
#include "ui/disk_panel.hpp"
#include "ui/format.hpp"
#include "ui/gpu_panel.hpp"
#include "ui/memory_panel.hpp"
#include "ui/network_panel.hpp"
#include "ui/process_table.hpp"
#include "ui/layout.hpp"

namespace ui {

using tui::Color;
using tui::Constraint;
using tui::Direction;
using tui::Rect;
using tui::Style;

namespace {

std::string header_text(const app::AppState& state) {
    const metrics::Snapshot& s = state.snapshot;
    return fmt::format("{}  up {}  refresh:{}ms  procs:{}  load:{:.2f}/{:.2f}/{:.2f}{}", s.host,
                       format_uptime(s.uptime_secs), state.interval.as_millis(), s.proc_count, s.load_avg[0],
                       s.load_avg[1], s.load_avg[2], state.paused ? "  [PAUSED]" : "");
}

// Stands in for the GPU and network panels when the terminal is too narrow for the right column.
std::string compact_text(const app::AppState& state) {
    const metrics::Snapshot& s = state.snapshot;
    std::string gpu = "-";
    // Only the first GPU is shown; "-" means there is none or that it reports no utilisation.
    if (!s.gpus.empty() && s.gpus.front().util) gpu = fmt::format("{:.0f}%", static_cast<double>(*s.gpus.front().util));
    return fmt::format("RX {}/s | TX {}/s | tot {}/{} | GPU {}", format_bytes(rate_to_bytes(state.rx_rate)),
                       format_bytes(rate_to_bytes(state.tx_rate)), format_bytes(s.net_rx_total),
                       format_bytes(s.net_tx_total), gpu);
}

}  // namespace

void draw_memory_disk_row(tui::Buffer& buf, Rect area, const app::AppState& state) {
    auto parts = tui::split(area, Direction::Horizontal, {Constraint::percent(52), Constraint::percent(48)});
    draw_memory_panel(buf, parts[0], state);
    draw_disk_panel(buf, parts[1], state);
}

void draw_screen(tui::Buffer& buf, const app::AppState& state) {
    auto screen = tui::split(buf.area(), Direction::Vertical,
                             {Constraint::exact(1), Constraint::at_least(8), Constraint::exact(1)});
    tui::draw_text_line(buf, screen[0], header_text(state), Style{.fg = Color::Gray});

    const Rect body = screen[1];
    const bool wide = body.width >= WIDE_LAYOUT_MIN;
    Rect left = body;
    // Stays empty in the narrow layout, where nothing is drawn into it.
    Rect right{};
    if (wide) {
        // At the threshold of 120 columns, 34 go to the right and 86 remain, above the left
        // minimum of 68.
        auto cols = tui::split(body, Direction::Horizontal,
                               {Constraint::at_least(LEFT_COLUMN_MIN), Constraint::exact(RIGHT_COLUMN)});
        left = cols[0];
        right = cols[1];
    }

    // A left column of 38 rows gives q = 9, so both upper areas get 9 rows; 60 rows give 15, which
    // is capped at 12 and 10.
    const uint16_t q = left.height / 4;
    auto parts = tui::split(left, Direction::Vertical,
                            {Constraint::exact(std::clamp<uint16_t>(q, CPU_ROWS_MIN, CPU_ROWS_MAX)),
                             Constraint::exact(std::clamp<uint16_t>(q, MEMORY_DISK_ROWS_MIN, MEMORY_DISK_ROWS_MAX)),
                             Constraint::at_least(PROCESS_AREA_MIN)});
    draw_cpu_panel(buf, parts[0], state);
    draw_memory_disk_row(buf, parts[1], state);

    // The details share the process table's area here, so switching them on shortens the table but
    // leaves the panels above as they are.
    if (!wide && state.show_details) {
        auto proc = tui::split(parts[2], Direction::Vertical,
                               {Constraint::at_least(NARROW_TABLE_ROWS_MIN), Constraint::exact(NARROW_DETAILS_ROWS)});
        draw_details_panel(buf, proc[1], state);
        draw_process_table(buf, proc[0], state);
    } else {
        draw_process_table(buf, parts[2], state);
    }

    // The fixed heights go to GPU and network, so the details take the spare rows; without
    // details, the network panel takes them instead.
    if (wide && state.show_details) {
        auto col = tui::split(right, Direction::Vertical,
                              {Constraint::at_least(8), Constraint::exact(5), Constraint::exact(6)});
        draw_details_panel(buf, col[0], state);
        draw_gpu_panel(buf, col[1], state.snapshot.gpus);
        draw_network_panel(buf, col[2], state);
    } else if (wide) {
        auto col = tui::split(right, Direction::Vertical, {Constraint::exact(5), Constraint::at_least(4)});
        draw_gpu_panel(buf, col[0], state.snapshot.gpus);
        draw_network_panel(buf, col[1], state);
    } else {
        // Drawn over the start of the CPU panel's top border; plain ASCII, so length equals width.
        std::string line = compact_text(state);
        // Two cells wider than the text, but never wider than the column; the minimum is taken
        // before the cast, so a long line cannot wrap around in 16 bits. This must run after
        // draw_cpu_panel, whose border would otherwise overwrite it.
        auto width = static_cast<uint16_t>(std::min<std::size_t>(line.size() + 2, left.width));
        tui::draw_text_line(buf, Rect{left.x, left.y, width, 1}, line, Style{.fg = Color::DarkGray});
    }

    // The hints are plain text: a key bound elsewhere has to be added here by hand.
    tui::draw_text_line(buf, screen[2],
                        fmt::format("q quit | p/space pause | +/- interval | Tab focus | c/m/p sort | r reverse | "
                                    "d details | f fs-filter | {}",
                                    state.focus == app::Focus::Proc ? "focus:proc" : "focus:summary"),
                        Style{.fg = Color::DarkGray});
}

void draw_frame(tui::Terminal& terminal, const app::AppState& state) {
    // The callback only fills the buffer, so draw_screen can also run on a buffer without a
    // terminal.
    terminal.draw([&](tui::Buffer& buf) { draw_screen(buf, state); });
}

}  // namespace ui
