#pragma once
#include <vector>

#include "app.hpp"
#include "tui/buffer.hpp"
#include "tui/rect.hpp"

// The rows the panel shows, in snapshot order: all of them, or the filtered view.
std::vector<const DiskRow*> visible_disks(const std::vector<DiskRow>& disks, bool show_all_fs);
void draw_disk_panel(tui::Buffer& buf, tui::Rect area, const AppState& state);
// The memory panel and the disk panel side by side, 52 % and 48 %.
void draw_memory_disk_row(tui::Buffer& buf, tui::Rect area, const AppState& state);
