#include "tui/widgets.hpp"

namespace tui {

void draw_gauge(Buffer& buf, Rect area, uint16_t percent, std::string_view label, const Style& style) {
    (void)percent;
    (void)label;
    buf.set_style(area, style);
}

}  // namespace tui
