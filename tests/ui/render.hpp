#pragma once
// The screen tests' helpers: draw into a buffer and read it back the way a person reads the screen.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../tui/draw.hpp"
#include "state/app_state.hpp"
#include "tui/buffer.hpp"
#include "tui/rect.hpp"

namespace ui_test {

using app::AppState;

using widgets_test::draw;
using widgets_test::render;
using widgets_test::rstrip;

inline AppState sample_state() {
    AppState s;
    s.snapshot.host = "box";
    s.snapshot.uptime_secs = 90061;
    s.snapshot.load_avg = {0.125, 1.0, 2.345};
    s.snapshot.proc_count = 42;
    s.snapshot.mem_total = 1000;
    return s;
}

// A row inside a box: its border columns removed.
inline std::string drop_edges(const std::string& row) {
    std::size_t first = 1;
    while (first < row.size() && (static_cast<unsigned char>(row[first]) & 0xC0) == 0x80) ++first;
    std::size_t last = row.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(row[last]) & 0xC0) == 0x80) --last;
    return last > first ? row.substr(first, last - first) : std::string();
}

// The rows inside a box: border rows and border columns removed, trailing blanks dropped.
template <typename Draw>
std::vector<std::string> render_inside(uint16_t width, uint16_t height, Draw&& fn) {
    auto all = draw(width, height, std::forward<Draw>(fn)).lines();
    std::vector<std::string> rows;
    for (std::size_t i = 1; i + 1 < all.size(); ++i) rows.push_back(rstrip(drop_edges(all[i])));
    return rows;
}

inline bool starts_at(const tui::Buffer& buf, uint16_t x, uint16_t y, std::string_view text) {
    std::string seen;
    for (uint16_t cx = x; cx < buf.area().right() && seen.size() < text.size(); ++cx) seen += buf.at(cx, y).symbol();
    return seen == text;
}

// The box whose top border starts with "┌" and `title`, found by its corners.
inline std::optional<tui::Rect> find_box(const tui::Buffer& buf, std::string_view title) {
    const tui::Rect a = buf.area();
    const std::string head = "┌" + std::string(title);
    for (uint16_t y = a.y; y < a.bottom(); ++y) {
        for (uint16_t x = a.x; x < a.right(); ++x) {
            if (!starts_at(buf, x, y, head)) continue;
            uint16_t r = x + 1, b = y + 1;
            while (r < a.right() && buf.at(r, y).symbol() != "┐") ++r;
            while (b < a.bottom() && buf.at(x, b).symbol() != "└") ++b;
            if (r == a.right() || b == a.bottom()) return std::nullopt;
            return tui::Rect{x, y, uint16_t(r - x + 1), uint16_t(b - y + 1)};
        }
    }
    return std::nullopt;
}

}  // namespace ui_test
