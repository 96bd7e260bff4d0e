#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "tui/rect.hpp"
#include "tui/style.hpp"

namespace tui {

// One terminal cell. `sym` holds the UTF-8 of one character plus any combining marks attached to
// it. A wide character occupies its cell (width 2) and the next one, a continuation cell
// (width 0, empty symbol) that the writer skips. A cell never holds a control character.
struct Cell {
    static constexpr std::size_t CAPACITY = 15;
    char sym[CAPACITY] = {' '};
    uint8_t len = 1;
    Color fg = Color::Default;
    Color bg = Color::Default;
    uint8_t mods = 0;
    uint8_t width = 1;

    std::string_view symbol() const { return {sym, len}; }
    void set_symbol(std::string_view s);  // cut at CAPACITY on a character boundary
    void reset() { *this = Cell{}; }
    bool is_continuation() const { return width == 0; }

    friend bool operator==(const Cell& a, const Cell& b) {
        return a.len == b.len && a.fg == b.fg && a.bg == b.bg && a.mods == b.mods && a.width == b.width &&
               std::memcmp(a.sym, b.sym, a.len) == 0;
    }
};

void apply_style(Cell& cell, const Style& style);

// Shown in place of anything that must not reach the terminal: control characters (C0, DEL, C1)
// and bytes that are not valid UTF-8.
inline constexpr std::string_view REPLACEMENT = base::REPLACEMENT_CHAR;

// Display width of one code point in terminal cells: 0 for combining and zero-width marks,
// 2 for wide (CJK, emoji), else 1. Control characters count 1: they are shown replaced.
int char_width(char32_t cp);
// Display width of a UTF-8 text as the buffer would draw it.
std::size_t display_width(std::string_view text);

class Buffer {
public:
    Buffer() = default;
    explicit Buffer(Rect area) { resize(area); }

    Rect area() const { return area_; }
    void resize(Rect area);
    void reset();  // every cell back to a blank with default colours

    Cell& at(uint16_t x, uint16_t y) { return cells_[index(x, y)]; }
    const Cell& at(uint16_t x, uint16_t y) const { return cells_[index(x, y)]; }
    const std::vector<Cell>& cells() const { return cells_; }

    // Layers `style` onto every cell of `rect` (clipped to the buffer).
    void set_style(Rect rect, const Style& style);

    // Writes `text` from (x, y) over at most `max_width` columns (and never past the buffer's
    // right edge), layering `style` onto each cell written. Invalid UTF-8 and control characters
    // show as U+FFFD, combining marks join the character before them, and a wide character that
    // would not fit whole is not written. Returns the column after the last cell written.
    uint16_t set_string(uint16_t x, uint16_t y, std::string_view text, const Style& style,
                        uint16_t max_width = 0xFFFF);

    // Writes one symbol (a single character) at (x, y); used by widgets for border glyphs.
    void set_symbol(uint16_t x, uint16_t y, std::string_view sym, const Style& style);

    // The symbols of row y (absolute), continuation cells left out: what a person would read.
    std::string row_text(uint16_t y) const;
    std::vector<std::string> lines() const;

private:
    std::size_t index(uint16_t x, uint16_t y) const {
        return std::size_t(y - area_.y) * area_.width + (x - area_.x);
    }
    // Clears the halves of a wide character that a write to (x, y) would split.
    void unsplit(uint16_t x, uint16_t y);

    Rect area_{};
    std::vector<Cell> cells_;
};

}  // namespace tui
