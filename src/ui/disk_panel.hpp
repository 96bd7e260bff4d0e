#pragma once
#include <vector>

#include "state/app_state.hpp"
#include "tui/buffer.hpp"
#include "tui/rect.hpp"

namespace ui {

// The rows the panel shows, in snapshot order: all of them, or the filtered view.
std::vector<const metrics::DiskRow*> visible_disks(const std::vector<metrics::DiskRow>& disks, bool show_all_fs);
void draw_disk_panel(tui::Buffer& buf, tui::Rect area, const app::AppState& state);

}  // namespace ui
