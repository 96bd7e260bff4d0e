#include "ui/disk_panel.hpp"

#include "tui/widgets.hpp"
#include "ui/memory_panel.hpp"

std::vector<const DiskRow*> visible_disks(const std::vector<DiskRow>& disks, bool show_all_fs) {
    std::vector<const DiskRow*> out;
    for (const auto& d : disks) {
        if (show_all_fs) out.push_back(&d);
    }
    return out;
}

void draw_disk_panel(tui::Buffer& buf, tui::Rect area, const AppState& state) {
    tui::draw_box(buf, area, tui::Style{}, state.show_all_fs ? "Disk [all]" : "Disk [filtered]");
}

void draw_memory_disk_row(tui::Buffer& buf, tui::Rect area, const AppState& state) {
    auto parts = tui::split(area, tui::Direction::Horizontal,
                            {tui::Constraint::percent(52), tui::Constraint::percent(48)});
    draw_memory_panel(buf, parts[0], state);
    draw_disk_panel(buf, parts[1], state);
}
