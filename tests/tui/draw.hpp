#pragma once
// Draw into a buffer and read it back as text, the way a person sees the screen.
#include <string>
#include <utility>
#include <vector>

#include "tui/buffer.hpp"
#include "tui/rect.hpp"

namespace widgets_test {

template <typename Draw>
tui::Buffer draw(uint16_t width, uint16_t height, Draw&& fn) {
    tui::Buffer buf(tui::Rect{0, 0, width, height});
    fn(buf, buf.area());
    return buf;
}

inline std::string rstrip(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Rows with trailing blanks dropped.
template <typename Draw>
std::vector<std::string> render(uint16_t width, uint16_t height, Draw&& fn) {
    std::vector<std::string> rows;
    for (auto& r : draw(width, height, std::forward<Draw>(fn)).lines()) rows.push_back(rstrip(r));
    return rows;
}

}  // namespace widgets_test
