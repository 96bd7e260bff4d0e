#include "ui/details_panel.hpp"

#include "tui/widgets.hpp"

void draw_details_panel(tui::Buffer& buf, tui::Rect area, const AppState& state) {
    (void)state;
    tui::draw_box(buf, area, tui::Style{}, "Details");
}
