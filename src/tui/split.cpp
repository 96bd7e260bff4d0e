/*
 * Divides one side of a rectangle among constraints: each part asks for a size, the sum is fitted
 * to the side, then the parts are laid end to end. Only the first at-least part flexes; later ones
 * count as exact sizes. With no at-least part and a last part that is exact, spare cells stay
 * uncovered.
 */
#include <algorithm>

#include "tui/rect.hpp"

namespace tui {

std::vector<Rect> split(Rect area, Direction dir, std::span<const Constraint> parts) {
    const uint32_t total = dir == Direction::Vertical ? area.height : area.width;
    std::vector<uint32_t> sizes(parts.size(), 0);
    // parts.size() stands for "no at-least part found".
    std::size_t at_least = parts.size();
    uint64_t wanted = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Constraint& c = parts[i];
        switch (c.kind) {
            case Constraint::Kind::Exact: sizes[i] = c.value; break;
            case Constraint::Kind::AtLeast:
                sizes[i] = c.value;
                if (at_least == parts.size()) at_least = i;
                break;
            // Adding 50 rounds halves up: 50 percent of 25 is (1250 + 50) / 100 = 13. Even 65535 *
            // 65535 + 50 fits 32 bits.
            case Constraint::Kind::Percent: sizes[i] = (total * c.value + 50) / 100; break;
        }
        wanted += sizes[i];
    }
    if (wanted > total) {
        // Too small: the at-least part keeps its minimum first, then the other parts in order.
        uint32_t left = total;
        if (at_least < parts.size()) {
            // With 10 cells for exact 4, at-least 5, exact 4, the middle keeps 5, the first gets 4
            // and the last 1.
            sizes[at_least] = std::min(sizes[at_least], left);
            left -= sizes[at_least];
        }
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i == at_least) continue;
            sizes[i] = std::min(sizes[i], left);
            left -= sizes[i];
        }
    } else if (wanted < total) {
        // The spare space goes to the at-least part; a split by percentages gives it to the last.
        if (at_least < parts.size()) {
            sizes[at_least] += total - static_cast<uint32_t>(wanted);
        } else if (!parts.empty() && parts.back().kind == Constraint::Kind::Percent) {
            // Three parts of 33 percent over 100 cells sum to 99, so the last becomes 34.
            sizes.back() += total - static_cast<uint32_t>(wanted);
        }
    }
    std::vector<Rect> out;
    out.reserve(parts.size());
    uint32_t pos = dir == Direction::Vertical ? area.y : area.x;
    for (uint32_t size : sizes) {
        auto p = static_cast<uint16_t>(pos);
        auto s = static_cast<uint16_t>(size);
        out.push_back(dir == Direction::Vertical ? Rect{area.x, p, area.width, s}
                                                 : Rect{p, area.y, s, area.height});
        pos += size;
    }
    return out;
}

}  // namespace tui
