#include "ui/network_panel.hpp"

#include "tui/widgets.hpp"

void draw_network_panel(tui::Buffer& buf, tui::Rect area, const AppState& state) {
    (void)state;
    tui::draw_box(buf, area, tui::Style{}, "Net");
}
