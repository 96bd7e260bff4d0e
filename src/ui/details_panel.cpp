/*
 * Draws the details box for the selected process: its ids, owner, threads, CPU time and memory on
 * short lines, then the full command. Optional values go through or_dash, so an absent one shows
 * as "-" and the line keeps its shape.
 */
#include "ui/details_panel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tui/widgets.hpp"
#include "ui/format.hpp"

namespace ui {

namespace {

template <typename T>
std::string or_dash(const std::optional<T>& v) {
    return v ? fmt::format("{}", *v) : std::string("-");
}

std::string or_dash(const metrics::OptionalText& v) { return v.value_or("-"); }

}  // namespace

void draw_details_panel(tui::Buffer& buf, tui::Rect area, const app::AppState& state) {
    tui::Rect inner = tui::draw_box(buf, area, tui::Style{}, "Details");
    if (inner.width < 10 || inner.height < 2) return;

    const auto& procs = state.snapshot.procs;
    // Checked before a row is picked, as size() - 1 would wrap around on an empty list.
    if (procs.empty()) {
        tui::draw_text_line(buf, inner, "no process selected", tui::Style{});
        return;
    }
    // The selection may point past rows that vanished since the last clamp.
    const metrics::ProcRow& p = procs[std::min(state.selected, procs.size() - 1)];
    std::string run_time = p.run_time ? format_uptime(*p.run_time) : "-";
    std::vector<std::string> lines{
        fmt::format("pid {} ppid {}", p.pid, or_dash(p.ppid)),
        fmt::format("user {} uid {}", or_dash(p.user), or_dash(p.uid)),
        fmt::format("thr {} nice {} cpu {}", or_dash(p.threads), or_dash(p.nice), run_time),
        fmt::format("rss {} vms {}", format_bytes(p.rss), format_bytes(p.vms)),
        "cmd:",
        p.command.str(),
    };
    // Keep leaves the blanks at the start of the command in place; rows past the bottom are not
    // drawn.
    tui::draw_wrapped(buf, inner, lines, tui::Wrap::Keep);
}

}  // namespace ui
