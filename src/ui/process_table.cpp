/*
 * Draws the process table with a border that shows the focus, a header that marks the sort column,
 * and a window of rows around the selection. The rows are shown in the snapshot's order; no
 * sorting happens here. Header cells, widths and row cells are built separately but must list the
 * same columns in the same order, with USER present in all three or in none.
 */
#include "ui/process_table.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/number.hpp"
#include "tui/widgets.hpp"
#include "ui/format.hpp"
#include "ui/layout.hpp"

namespace ui {

using tui::Color;
using tui::Constraint;
using tui::Rect;
using tui::Style;

namespace {

// Wide enough for the highest pid the kernel can hand out (pid_max - 1), so that no pid is cut
// to another process's number (systemd raises pid_max to 4194304 on 64-bit machines).
uint16_t pid_width(uint32_t pid_max) {
    char digits[base::MAX_DECIMAL_DIGITS];
    // The test keeps the unsigned subtraction from wrapping at 0. A pid_max of 4194304 gives
    // 4194303, so 7 cells; 32768 gives 5 digits, so the minimum of 6 applies.
    const auto n = base::write_decimal(digits, pid_max > 0 ? pid_max - 1 : 0u) - digits;
    return std::max<uint16_t>(PID_WIDTH_MIN, static_cast<uint16_t>(n));
}

const char* key_name(metrics::SortKey key) {
    switch (key) {
        case metrics::SortKey::Cpu: return "CPU";
        case metrics::SortKey::Mem: return "MEM";
        case metrics::SortKey::Pid: return "PID";
    }
    return "";
}

}  // namespace

void draw_process_table(tui::Buffer& buf, Rect area, const app::AppState& state) {
    const Style border{.fg = state.focus == app::Focus::Proc ? Color::Cyan : Color::DarkGray};
    const char* marker = state.sort_desc ? "▼" : "▲";
    Rect inner = tui::draw_box(buf, area, border, fmt::format("Processes [{}{}]", key_name(state.sort_key), marker));
    if (inner.height < 2) return;

    const bool with_user = inner.width >= USER_COLUMN_MIN_WIDTH;
    const std::size_t command_limit = with_user ? COMMAND_LIMIT_WITH_USER : COMMAND_LIMIT;

    tui::TableRow header{{"PID", "CPU%", "MEM%", "RSS", "STATE"}, Style{.fg = Color::Gray, .add = tui::BOLD}};
    if (with_user) header.cells.emplace_back("USER");
    header.cells.emplace_back("COMMAND");
    // Indexes into the header cells above: this holds only while PID, CPU% and MEM% stay the first
    // three columns. USER comes later and does not shift them.
    const std::size_t marked = state.sort_key == metrics::SortKey::Pid ? 0 : state.sort_key == metrics::SortKey::Cpu ? 1 : 2;
    header.cells[marked] += marker;

    const uint16_t pid_cells = pid_width(state.snapshot.pid_max);
    std::vector<Constraint> widths{Constraint::exact(pid_cells), Constraint::exact(CPU_WIDTH), Constraint::exact(MEM_WIDTH),
                                   Constraint::exact(RSS_WIDTH), Constraint::exact(STATE_WIDTH)};
    if (with_user) widths.push_back(Constraint::exact(USER_WIDTH));
    widths.push_back(Constraint::at_least(COMMAND_WIDTH_MIN));

    // The window keeps the selection in its middle and stops at the list's ends.
    const auto& procs = state.snapshot.procs;
    // One row goes to the header; the height check above ensures that at least one is left.
    const std::size_t v = inner.height - 1u;
    const std::size_t n = procs.size();
    // A selection past the end falls on the last row, as in the details panel.
    const std::size_t s = n == 0 ? 0 : std::min(state.selected, n - 1);
    // With v = 10 and n = 100, s = 50 starts at 45 and s = 3 at 0. For s = 98 the start would be
    // 93, and the next line pulls it back to 90 so that the window stays full.
    std::size_t start = s > v / 2 ? s - v / 2 : 0;
    if (start + v > n) start = n > v ? n - v : 0;
    const std::size_t shown = std::min(n - start, v);

    const uint64_t mem_total = state.snapshot.mem_total;
    std::vector<tui::TableRow> rows;
    rows.reserve(shown);
    for (std::size_t i = start; i < start + shown; ++i) {
        const metrics::ProcRow& p = procs[i];
        tui::TableRow row;
        row.cells.reserve(widths.size());
        // Padded to the column's computed width, so pids line up on the right.
        row.cells.push_back(fmt::format("{:>{}}", p.pid, pid_cells));
        row.cells.push_back(fmt::format("{:>5.1f}", static_cast<double>(p.cpu)));
        // The share is worked out from the resident size here and reads 0.0 while the memory total
        // is 0.
        row.cells.push_back(fmt::format("{:>5.1f}", usage_percent(p.rss, mem_total)));
        // The 9 here and the 6 and 8 below equal RSS_WIDTH, STATE_WIDTH and USER_WIDTH; change
        // them together.
        row.cells.push_back(fmt::format("{:>9}", format_bytes(p.rss)));
        row.cells.push_back(truncate_text(p.status, 6));
        if (with_user) row.cells.push_back(truncate_text(p.user ? p.user->str() : std::string_view("-"), 8));
        row.cells.push_back(truncate_text(p.command, command_limit));
        // i and s both index the full list, not the window, so the highlight follows the selection
        // as the window moves.
        if (i == s) row.style = Style{.fg = Color::Black, .bg = Color::Cyan};
        rows.push_back(std::move(row));
    }
    tui::draw_table(buf, inner, header, rows, widths);
}

}  // namespace ui
