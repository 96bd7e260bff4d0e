/*
 * Draws a one-cell line border just inside the given area, clipped to the buffer, lays the title
 * over the top edge and returns the space left within.
 */
#include "tui/widgets.hpp"

namespace tui {

Rect draw_box(Buffer& buf, Rect area, const Style& border, std::string_view title) {
    Rect r = area.intersection(buf.area());
    if (r.empty()) return Rect{r.x, r.y, 0, 0};
    const uint16_t x0 = r.x, y0 = r.y;
    const uint16_t x1 = static_cast<uint16_t>(r.right() - 1), y1 = static_cast<uint16_t>(r.bottom() - 1);
    for (uint16_t x = x0; x <= x1; ++x) {
        buf.set_symbol(x, y0, "─", border);
        buf.set_symbol(x, y1, "─", border);
    }
    for (uint16_t y = y0; y <= y1; ++y) {
        buf.set_symbol(x0, y, "│", border);
        buf.set_symbol(x1, y, "│", border);
    }
    // Corners go last because both edge loops also write these four cells.
    buf.set_symbol(x0, y0, "┌", border);
    buf.set_symbol(x1, y0, "┐", border);
    buf.set_symbol(x0, y1, "└", border);
    buf.set_symbol(x1, y1, "┘", border);
    // Leaves both corners intact: a width of 10 gives the title 8 columns.
    if (r.width > 2 && !title.empty()) buf.set_string(x0 + 1, y0, title, Style{}, r.width - 2);
    return r.inner(1);
}

}  // namespace tui
