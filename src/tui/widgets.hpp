#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tui/buffer.hpp"
#include "tui/rect.hpp"
#include "tui/style.hpp"

namespace tui {

// A single-line frame around `area` in `border` style, with `title` on the top border from the
// cell after the top-left corner, cut before the top-right corner. Returns the inner rectangle.
Rect draw_box(Buffer& buf, Rect area, const Style& border, std::string_view title);

// `style` over the whole rectangle, then `text` from its left edge on its first row, cut at the
// right edge.
void draw_text_line(Buffer& buf, Rect area, std::string_view text, const Style& style);

// `style` over the whole rectangle, then line k on row k, each cut at the right edge.
void draw_paragraph(Buffer& buf, Rect area, std::span<const std::string> lines, const Style& style);

// Lines broken at blanks to the rectangle's width (a word longer than the width is broken inside
// it), default style. Trim drops the blanks at the start of every row; Keep leaves them.
enum class Wrap { Trim, Keep };
void draw_wrapped(Buffer& buf, Rect area, std::span<const std::string> lines, Wrap mode);

// A one-row gauge filled to `percent` (0 to 100) with `label` centred on the middle row.
void draw_gauge(Buffer& buf, Rect area, uint16_t percent, std::string_view label, const Style& style);

// A table: header on the first row, then `rows`, each styled across the whole width first.
// Columns are placed by `widths` with a one-cell gap between neighbours; the last column takes
// the rest. Cell texts are cut at their column's right edge.
struct TableRow {
    std::vector<std::string> cells;
    Style style;
};
void draw_table(Buffer& buf, Rect area, const TableRow& header, std::span<const TableRow> rows,
                std::span<const Constraint> widths);

}  // namespace tui
