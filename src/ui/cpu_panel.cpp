#include "ui/cpu_panel.hpp"

#include "tui/widgets.hpp"

void draw_cpu_panel(tui::Buffer& buf, tui::Rect area, const AppState& state) {
    (void)state;
    tui::draw_box(buf, area, tui::Style{}, "CPU");
}
