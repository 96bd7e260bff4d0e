#include "ui/memory_panel.hpp"

#include "tui/widgets.hpp"

void draw_memory_panel(tui::Buffer& buf, tui::Rect area, const AppState& state) {
    (void)state;
    tui::draw_box(buf, area, tui::Style{}, "Memory");
}
