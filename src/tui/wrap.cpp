#include "tui/widgets.hpp"

namespace tui {

void draw_wrapped(Buffer& buf, Rect area, std::span<const std::string> lines, Wrap mode) {
    (void)buf;
    (void)area;
    (void)lines;
    (void)mode;
}

}  // namespace tui
