#pragma once
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace tui {

// A rectangle of terminal cells; x and y count from the top-left corner of the terminal.
struct Rect {
    uint16_t x = 0;
    uint16_t y = 0;
    uint16_t width = 0;
    uint16_t height = 0;

    constexpr uint32_t area() const { return uint32_t(width) * height; }
    constexpr bool empty() const { return width == 0 || height == 0; }
    constexpr uint16_t left() const { return x; }
    constexpr uint16_t top() const { return y; }
    // One past the last column / row; saturates at the 16-bit range.
    constexpr uint16_t right() const { return uint32_t(x) + width > 0xFFFF ? 0xFFFF : uint16_t(x + width); }
    constexpr uint16_t bottom() const { return uint32_t(y) + height > 0xFFFF ? 0xFFFF : uint16_t(y + height); }
    // Shrunk by `margin` on every side; a side too short gives 0.
    constexpr Rect inner(uint16_t margin = 1) const {
        uint16_t w = width >= 2 * margin ? uint16_t(width - 2 * margin) : uint16_t(0);
        uint16_t h = height >= 2 * margin ? uint16_t(height - 2 * margin) : uint16_t(0);
        return Rect{uint16_t(x + (w ? margin : 0)), uint16_t(y + (h ? margin : 0)), w, h};
    }
    // The part of this rectangle that lies inside `other`.
    constexpr Rect intersection(Rect other) const {
        uint16_t x1 = x > other.x ? x : other.x;
        uint16_t y1 = y > other.y ? y : other.y;
        uint16_t x2 = right() < other.right() ? right() : other.right();
        uint16_t y2 = bottom() < other.bottom() ? bottom() : other.bottom();
        if (x2 <= x1 || y2 <= y1) return Rect{x1, y1, 0, 0};
        return Rect{x1, y1, uint16_t(x2 - x1), uint16_t(y2 - y1)};
    }
    friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

enum class Direction { Vertical, Horizontal };

// One part of a split: exactly n cells, at least n cells (takes what the exact parts leave),
// or n percent of the whole (rounded to the nearest cell, halves up).
struct Constraint {
    enum class Kind : uint8_t { Exact, AtLeast, Percent };
    Kind kind = Kind::Exact;
    uint16_t value = 0;

    static constexpr Constraint exact(uint16_t n) { return {Kind::Exact, n}; }
    static constexpr Constraint at_least(uint16_t n) { return {Kind::AtLeast, n}; }
    static constexpr Constraint percent(uint16_t p) { return {Kind::Percent, p}; }
};

// Consecutive parts along one direction, no margin and no gap. Always as many parts as constraints.
std::vector<Rect> split(Rect area, Direction dir, std::span<const Constraint> parts);
inline std::vector<Rect> split(Rect area, Direction dir, std::initializer_list<Constraint> parts) {
    return split(area, dir, std::span<const Constraint>(parts.begin(), parts.size()));
}

}  // namespace tui
