/*
 * Draws a header line and as many rows as fit below it, clipped to the buffer. The columns are
 * computed once through split and shared by all lines, so header and rows align.
 */
#include "tui/widgets.hpp"

namespace tui {

namespace {

void draw_row(Buffer& buf, const std::vector<Rect>& cols, Rect line, const TableRow& row) {
    // Styling the whole line first also covers the gaps; the text's empty Style then sets no field
    // over it.
    buf.set_style(line, row.style);
    for (std::size_t c = 0; c < row.cells.size() && c < cols.size(); ++c) {
        if (cols[c].width == 0) continue;
        buf.set_string(cols[c].x, line.y, row.cells[c], Style{}, cols[c].width);
    }
}

}  // namespace

void draw_table(Buffer& buf, Rect area, const TableRow& header, std::span<const TableRow> rows,
                std::span<const Constraint> widths) {
    Rect r = area.intersection(buf.area());
    if (r.empty() || widths.empty()) return;
    // Columns with a one-cell gap between neighbours; the last column takes the rest.
    std::vector<Constraint> parts;
    parts.reserve(widths.size() * 2);
    for (std::size_t i = 0; i < widths.size(); ++i) {
        if (i + 1 == widths.size()) {
            // Being at-least, this column absorbs spare width, unless an earlier at-least column
            // takes it first.
            parts.push_back(Constraint::at_least(widths[i].value));
        } else {
            parts.push_back(widths[i]);
            parts.push_back(Constraint::exact(1));
        }
    }
    std::vector<Rect> pieces = split(Rect{r.x, r.y, r.width, 1}, Direction::Horizontal, parts);
    std::vector<Rect> cols;
    cols.reserve(widths.size());
    // Columns sit at even indexes, gaps at odd: three columns give five pieces, of which 0, 2 and
    // 4 are kept.
    for (std::size_t i = 0; i < pieces.size(); i += 2) cols.push_back(pieces[i]);

    draw_row(buf, cols, Rect{r.x, r.y, r.width, 1}, header);
    // The header uses one line, so height 5 shows at most 4 rows.
    for (std::size_t i = 0; i < rows.size() && i + 1 < r.height; ++i) {
        draw_row(buf, cols, Rect{r.x, static_cast<uint16_t>(r.y + 1 + i), r.width, 1}, rows[i]);
    }
}

}  // namespace tui
