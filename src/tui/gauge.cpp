#include <algorithm>

#include "tui/widgets.hpp"

namespace tui {

void draw_gauge(Buffer& buf, Rect area, uint16_t percent, std::string_view label, const Style& style) {
    area = area.intersection(buf.area());
    if (area.empty()) return;
    buf.set_style(area, style);

    // A gauge cannot be fuller than full; clamp rather than paint past the rectangle.
    uint32_t pct = std::min<uint32_t>(percent, 100);
    // Nearest whole cell, halves away from zero.
    auto filled = static_cast<uint16_t>((uint32_t(area.width) * pct + 50) / 100);

    auto label_width = static_cast<uint16_t>(std::min<std::size_t>(area.width, display_width(label)));
    uint16_t label_x = area.x + (area.width - label_width) / 2;
    uint16_t label_y = area.y + area.height / 2;
    // The filled span behind the label reaches one column past its last character.
    uint16_t span_end = label_x + label_width;

    Color c = style.fg.value_or(Color::Default);
    for (uint16_t y = area.y; y < area.bottom(); ++y) {
        for (uint16_t x = area.x; x < area.x + filled; ++x) {
            Cell& cell = buf.at(x, y);
            bool behind_label = y == label_y && x >= label_x && x <= span_end;
            cell.set_symbol(behind_label ? " " : "█");
            cell.width = 1;
            cell.fg = behind_label ? Color::Default : c;
            cell.bg = behind_label ? c : Color::Default;
        }
    }
    buf.set_string(label_x, label_y, label, Style{}, label_width);
}

}  // namespace tui
