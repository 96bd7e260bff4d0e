/*
 * Clips the area to the buffer, fills it with the style and then writes the text over it, one
 * string a row; an area that is empty once clipped draws nothing.
 */
#include "tui/widgets.hpp"

namespace tui {

void draw_text_line(Buffer& buf, Rect area, std::string_view text, const Style& style) {
    Rect r = area.intersection(buf.area());
    if (r.empty()) return;
    buf.set_style(r, style);
    buf.set_string(r.x, r.y, text, Style{}, r.width);
}

void draw_paragraph(Buffer& buf, Rect area, std::span<const std::string> lines, const Style& style) {
    Rect r = area.intersection(buf.area());
    if (r.empty()) return;
    buf.set_style(r, style);
    for (std::size_t k = 0; k < lines.size() && k < r.height; ++k) {
        buf.set_string(r.x, static_cast<uint16_t>(r.y + k), lines[k], Style{}, r.width);
    }
}

}  // namespace tui
