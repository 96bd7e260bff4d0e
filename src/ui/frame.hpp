#pragma once
#include "state/app_state.hpp"
#include "tui/buffer.hpp"
#include "tui/rect.hpp"
#include "tui/terminal.hpp"

namespace ui {

// The memory panel and the disk panel side by side, 52 % and 48 %.
void draw_memory_disk_row(tui::Buffer& buf, tui::Rect area, const app::AppState& state);
// The whole dashboard into a buffer covering the terminal.
void draw_screen(tui::Buffer& buf, const app::AppState& state);
// One frame through the terminal: draw, then write the changed cells. Throws on terminal errors.
void draw_frame(tui::Terminal& terminal, const app::AppState& state);

}  // namespace ui
