#pragma once
// Draw into a buffer and read it back as text, the way a person sees the screen.
#include <string>
#include <utility>
#include <vector>

#include "tui/buffer.hpp"
#include "tui/rect.hpp"

namespace panels_test {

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

// The rows inside a box: border rows and border columns removed, trailing blanks dropped.
inline std::string drop_edges(const std::string& row) {
    std::size_t first = 1;
    while (first < row.size() && (static_cast<unsigned char>(row[first]) & 0xC0) == 0x80) ++first;
    std::size_t last = row.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(row[last]) & 0xC0) == 0x80) --last;
    return last > first ? row.substr(first, last - first) : std::string();
}

template <typename Draw>
std::vector<std::string> render_inside(uint16_t width, uint16_t height, Draw&& fn) {
    auto all = draw(width, height, std::forward<Draw>(fn)).lines();
    std::vector<std::string> rows;
    for (std::size_t i = 1; i + 1 < all.size(); ++i) rows.push_back(rstrip(drop_edges(all[i])));
    return rows;
}

}  // namespace panels_test
