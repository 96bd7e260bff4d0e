/*
 * Keeps a grid of styled character cells and writes UTF-8 text into it. Text is split into code
 * points, each is measured, and the result decides whether it fills one cell, fills two, or joins
 * the cell before it. Measuring and drawing share the same width rule, so callers can lay text out
 * before writing it. Before a cell is overwritten, the other half of a wide character there is
 * blanked, which keeps heads and continuation cells paired.
 */
#include "tui/buffer.hpp"

#include <utf8proc.h>

#include <algorithm>

#include "base/utf8.hpp"

namespace tui {

namespace {

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

// s[n] is the first byte left out, so a continuation byte there means the cut falls inside a
// character. With 16 bytes ending in a three-byte character, n goes from 15 back to 13 and that
// character is dropped whole.
void Cell::set_symbol(std::string_view s) {
    std::size_t n = std::min(s.size(), CAPACITY);
    // Never cut inside a character: back up over continuation bytes.
    if (n < s.size()) {
        while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(sym, s.data(), n);
    len = static_cast<uint8_t>(n);
}

// Unset colours leave the cell's own in place; a modifier in both add and sub ends up off.
void apply_style(Cell& cell, const Style& style) {
    if (style.fg) cell.fg = *style.fg;
    if (style.bg) cell.bg = *style.bg;
    cell.mods = static_cast<uint8_t>((cell.mods | style.add) & ~style.sub);
}

int char_width(char32_t cp) {
    if (is_control(cp)) return 1;
    // Hangul medial vowels and final consonants join the syllable before them. utf8proc counts
    // them one cell, terminals (through the C library's tables) none: follow the terminals, or
    // every cell to the right would be drawn one column off.
    if ((cp >= 0x1160 && cp <= 0x11FF) || (cp >= 0xD7B0 && cp <= 0xD7FF)) return 0;
    int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
    return w < 0 ? 1 : (w > 2 ? 2 : w);
}

std::size_t display_width(std::string_view text) {
    std::size_t width = 0;
    std::size_t pos = 0;
    bool any = false;
    while (pos < text.size()) {
        std::size_t used;
        char32_t cp = base::next_code_point(text.substr(pos), used, base::Utf8Repair::EachByte);
        pos += used;
        int w = char_width(cp);
        // A leading mark has nothing to join and is dropped when drawn.
        if (w == 0 && !any) continue;
        width += static_cast<std::size_t>(w);
        any = true;
    }
    return width;
}

void Buffer::resize(Rect area) {
    area_ = area;
    cells_.assign(area.area(), Cell{});
}

void Buffer::reset() {
    // Doubling block copies: many times faster than assigning cell by cell, and this runs every frame.
    if (cells_.empty()) return;
    // The filled prefix is the source for each copy, and n never exceeds it, so the ranges cannot
    // overlap. Ten cells take copies of 1, 2, 4 and 3.
    cells_[0] = Cell{};
    std::size_t done = 1;
    while (done < cells_.size()) {
        std::size_t n = std::min(done, cells_.size() - done);
        std::memcpy(static_cast<void*>(&cells_[done]), &cells_[0], n * sizeof(Cell));
        done += n;
    }
}

void Buffer::set_style(Rect rect, const Style& style) {
    Rect r = rect.intersection(area_);
    for (uint16_t y = r.y; y < r.bottom(); ++y) {
        Cell* row = &cells_[index(r.x, y)];
        for (uint16_t i = 0; i < r.width; ++i) apply_style(row[i], style);
    }
}

// Blanks only the partner cell, keeping its colours; (x, y) itself is left for the caller to
// overwrite. If a wide character sits at columns 4 and 5, a write to 5 turns 4 into a space.
void Buffer::unsplit(uint16_t x, uint16_t y) {
    Cell& c = at(x, y);
    if (c.is_continuation() && x > area_.x) {
        Cell& head = at(x - 1, y);
        head.set_symbol(" ");
        head.width = 1;
    } else if (c.width == 2 && x + 1 < area_.right()) {
        Cell& tail = at(x + 1, y);
        tail.set_symbol(" ");
        tail.width = 1;
    }
}

uint16_t Buffer::set_string(uint16_t x, uint16_t y, std::string_view text, const Style& style,
                            uint16_t max_width) {
    if (y < area_.y || y >= area_.bottom() || x < area_.x || x >= area_.right()) return x;
    // Summed in 32 bits because the default max_width would wrap: 10 + 65535 is 9 in 16 bits.
    uint32_t limit = std::min<uint32_t>(area_.right(), uint32_t(x) + max_width);
    uint16_t cur = x;
    Cell* last = nullptr;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t used;
        char32_t cp = base::next_code_point(text.substr(pos), used, base::Utf8Repair::EachByte);
        std::string_view sym = text.substr(pos, used);
        pos += used;
        if (cp == 0xFFFD || is_control(cp)) {
            cp = 0xFFFD;
            sym = REPLACEMENT;
        }
        int w = char_width(cp);
        if (w == 0) {
            // A mark with no character before it in this call, or too long for the room left in
            // the cell, is dropped whole.
            if (last && last->len + sym.size() <= Cell::CAPACITY) {
                std::memcpy(last->sym + last->len, sym.data(), sym.size());
                last->len = static_cast<uint8_t>(last->len + sym.size());
            }
            continue;
        }
        // Stops rather than skips, so no later narrow character slips into the gap: with limit 10,
        // a wide one at column 9 ends the text.
        if (uint32_t(cur) + w > limit) break;
        // Must run before the cells change, since it reads their old widths to find the partners.
        unsplit(cur, y);
        if (w == 2) unsplit(cur + 1, y);
        Cell& c = at(cur, y);
        c.set_symbol(sym);
        c.width = static_cast<uint8_t>(w);
        apply_style(c, style);
        if (w == 2) {
            Cell& tail = at(cur + 1, y);
            tail.len = 0;
            tail.width = 0;
            apply_style(tail, style);
        }
        last = &c;
        cur = static_cast<uint16_t>(cur + w);
    }
    return cur;
}

void Buffer::set_symbol(uint16_t x, uint16_t y, std::string_view sym, const Style& style) {
    set_string(x, y, sym, style, 1);
}

std::string Buffer::row_text(uint16_t y) const {
    std::string out;
    if (y < area_.y || y >= area_.bottom()) return out;
    for (uint16_t x = area_.x; x < area_.right(); ++x) {
        const Cell& c = at(x, y);
        if (!c.is_continuation()) out.append(c.symbol());
    }
    return out;
}

std::vector<std::string> Buffer::lines() const {
    std::vector<std::string> out;
    for (uint16_t y = area_.y; y < area_.bottom(); ++y) out.push_back(row_text(y));
    return out;
}

}  // namespace tui
