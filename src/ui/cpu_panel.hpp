/*
 * Declares the CPU panel, drawn from the latest snapshot in the state.
 */
#pragma once
#include "state/app_state.hpp"
#include "tui/buffer.hpp"
#include "tui/rect.hpp"

namespace ui {

void draw_cpu_panel(tui::Buffer& buf, tui::Rect area, const app::AppState& state);

}  // namespace ui
