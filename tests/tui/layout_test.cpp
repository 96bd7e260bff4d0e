/*
 * Checks how split divides a rectangle among constraints, and how boxes, text lines, paragraphs
 * and tables stay inside the rectangle they are given. The split cases compare sizes and positions
 * directly, while the drawing cases read rows and cell colours back from a buffer. Tables depend
 * on the same constraints for their column widths, so the last case is the narrow split seen again
 * through drawn text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "tui/widgets.hpp"

using namespace tui;
using C = Constraint;

namespace {

// Collects heights, so it is meaningful for vertical splits only.
std::vector<uint16_t> lengths(const std::vector<Rect>& parts) {
    std::vector<uint16_t> out;
    for (const Rect& r : parts) out.push_back(r.height);
    return out;
}

// Rows come back at full width with their trailing blanks, so expected strings must be padded to
// match.
std::vector<std::string> render(uint16_t w, uint16_t h, auto&& draw) {
    Buffer buf(Rect{0, 0, w, h});
    draw(buf, buf.area());
    return buf.lines();
}

}  // namespace

TEST(Split, GivesTheAtLeastPartTheRestAndItsMinimumFirst) {
    struct Case {
        uint16_t total;
        std::vector<C> parts;
        std::vector<uint16_t> lengths;
    };
    // The at-least part's minimum is set aside first, and exact parts then share what is left in
    // order. With 16 rows, 7 are reserved, the first part takes 6 of the other 9 and the second
    // gets 3 instead of 7. With 5 rows the minimum of 8 cannot be met, so that part takes all 5.
    const Case cases[] = {
        {24, {C::exact(1), C::at_least(8), C::exact(1)}, {1, 22, 1}},
        {9, {C::exact(1), C::at_least(8), C::exact(1)}, {1, 8, 0}},  // earlier exact parts keep theirs first
        {5, {C::exact(1), C::at_least(8), C::exact(1)}, {0, 5, 0}},
        {16, {C::exact(6), C::exact(7), C::at_least(7)}, {6, 3, 7}},
        {0, {C::exact(3), C::at_least(2)}, {0, 0}},
        {10, {C::exact(3), C::exact(3)}, {3, 3}},  // no at-least part: the rest stays unused
        {25, {C::percent(52), C::percent(48)}, {13, 12}},
        {11, {C::percent(52), C::percent(48)}, {6, 5}},  // 5.72 rounds up
        {10, {C::percent(52), C::percent(48)}, {5, 5}},  // 5.2 rounds down
        {1, {C::percent(52), C::percent(48)}, {1, 0}},
        {7, {C::percent(50), C::percent(50)}, {4, 3}},  // 3.5 rounds up; the last takes the rest
    };
    for (const Case& c : cases) {
        auto parts = split(Rect{2, 3, 10, c.total}, Direction::Vertical, c.parts);
        EXPECT_EQ(lengths(parts), c.lengths) << c.total;
        // Each part must begin where the one before it ended, with no gap or overlap, even when a
        // part has zero height. Starting at row 3 rather than 0 shows that the area's own origin
        // is respected.
        uint16_t y = 3;
        for (const Rect& r : parts) {
            EXPECT_EQ(r.y, y);
            EXPECT_EQ(r.x, 2);
            EXPECT_EQ(r.width, 10);
            y = uint16_t(y + r.height);
        }
    }
}

// The at-least column gets 154 - 34 = 120, well over its minimum of 68, and the next begins at 5 +
// 120 = 125.
TEST(Split, PlacesColumnsFromTheLeftEdge) {
    auto cols = split(Rect{5, 3, 154, 7}, Direction::Horizontal, {C::at_least(68), C::exact(34)});
    EXPECT_EQ(cols[0], (Rect{5, 3, 120, 7}));
    EXPECT_EQ(cols[1], (Rect{125, 3, 34, 7}));
}

// A box 10 wide has 8 cells between its corners, so the title is cut to "Processe". At 2 by 2
// there are none, and the title vanishes.
TEST(Box, FramesTheAreaAndCutsTheTitleBeforeTheCorner) {
    struct Case {
        uint16_t w, h;
        const char* title;
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        {10, 3, "Processes [CPU▼]", {"┌Processe┐", "│        │", "└────────┘"}},
        {8, 2, "ab", {"┌ab────┐", "└──────┘"}},
        {6, 3, "", {"┌────┐", "│    │", "└────┘"}},
        {2, 2, "x", {"┌┐", "└┘"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(render(c.w, c.h, [&](Buffer& b, Rect r) { draw_box(b, r, Style{}, c.title); }), c.rows) << c.title;
    }
}

TEST(Box, TitleTakesTheBorderColoursAndTheInnerAreaIsUntouched) {
    Buffer buf(Rect{0, 0, 10, 4});
    Rect inner = draw_box(buf, buf.area(), Style{.fg = Color::Cyan}, "ab");
    EXPECT_EQ(inner, (Rect{1, 1, 8, 2}));
    EXPECT_EQ(buf.at(1, 0).fg, Color::Cyan);  // title
    EXPECT_EQ(buf.at(5, 0).fg, Color::Cyan);  // border
    EXPECT_EQ(buf.at(0, 2).fg, Color::Cyan);
    EXPECT_EQ(buf.at(1, 1).fg, Color::Default);
    // A box one column wide has no inside; the width must stop at 0 and not wrap round below it.
    EXPECT_EQ(draw_box(buf, Rect{0, 0, 1, 4}, Style{}, "x").width, 0);
}

TEST(TextLine, StylesTheWholeRectangleThenWritesTheTextCut) {
    Buffer buf(Rect{0, 0, 8, 2});
    // The z's mark which cells a later draw really overwrites.
    buf.set_string(0, 0, "zzzzzzzz", Style{});
    draw_text_line(buf, Rect{0, 0, 6, 1}, "abcdefghij", Style{.fg = Color::Gray});
    EXPECT_EQ(buf.row_text(0), "abcdefzz");
    // The second text is shorter than the first, yet its style covers all six columns. A caller
    // that wants the old text gone has to blank it itself.
    draw_text_line(buf, Rect{0, 0, 6, 1}, "xy", Style{.fg = Color::DarkGray});
    EXPECT_EQ(buf.row_text(0), "xycdefzz");  // cells right of the text keep their symbols
    EXPECT_EQ(buf.at(5, 0).fg, Color::DarkGray);
    EXPECT_EQ(buf.at(6, 0).fg, Color::Default);
}

// The rectangle is inset by one cell on each side, so text that ran over its edge would show in
// the margin. Only two of the four lines fit.
TEST(Paragraph, WritesOneLinePerRowWithinTheRectangle) {
    const std::vector<std::string> lines{"first line", "second", "third", "fourth"};
    auto rows = render(8, 4, [&](Buffer& b, Rect) { draw_paragraph(b, Rect{1, 1, 6, 2}, lines, Style{}); });
    EXPECT_EQ(rows, (std::vector<std::string>{"        ", " first  ", " second ", "        "}));
}

// Columns of 4 and 3 with a one-cell gap after each use 9 of the 16 cells, which leaves 7 for the
// last, exactly the length of "COMMAND". Three rows of height hold the header and two entries, so
// the third entry is not drawn.
TEST(Table, PlacesColumnsWithAGapAndCutsCellsAtTheColumnEdge) {
    const std::vector<C> widths{C::exact(4), C::exact(3), C::at_least(5)};
    const TableRow header{{"AAAAAA", "BB", "COMMAND"}, Style{.fg = Color::Gray, .add = BOLD}};
    const std::vector<TableRow> rows{{{"1", "22222", "three"}, Style{}},
                                     {{"4", "5", "six"}, Style{.fg = Color::Black, .bg = Color::Cyan}},
                                     {{"not", "shown"}, Style{}}};
    Buffer buf(Rect{0, 0, 16, 3});
    draw_table(buf, buf.area(), header, rows, widths);
    EXPECT_EQ(buf.lines(), (std::vector<std::string>{"AAAA BB  COMMAND", "1    222 three  ", "4    5   six    "}));
    for (uint16_t x = 0; x < 16; ++x) {  // the row style spans the gaps and the empty cells too
        EXPECT_EQ(buf.at(x, 0).fg, Color::Gray) << x;
        EXPECT_EQ(buf.at(x, 2).bg, Color::Cyan) << x;
        // The middle row has no style of its own, so this would catch the next row's cyan spilling
        // upwards.
        EXPECT_EQ(buf.at(x, 1).bg, Color::Default) << x;
    }
}

// Ten of the 12 cells go to the last column's minimum. The first column gets the remaining 2, the
// second gets none, and no gap is left between the "A"s and the "C"s.
TEST(Table, HonoursTheLastColumnsMinimumWhenNarrow) {
    const std::vector<C> widths{C::exact(6), C::exact(6), C::at_least(10)};
    const TableRow header{{"AAAAAAAA", "BBBBBB", "CCCCCCCCCCCCC"}, Style{}};
    auto rows = render(12, 1, [&](Buffer& b, Rect r) { draw_table(b, r, header, {}, widths); });
    EXPECT_EQ(rows[0], "AACCCCCCCCCC");
}
