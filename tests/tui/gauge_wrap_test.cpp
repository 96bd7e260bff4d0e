/*
 * Draws gauges and wrapped text into small buffers and checks what can be read back. Where only
 * the text matters, render returns the rows without trailing blanks; where colours or exact blanks
 * matter, the buffer itself is inspected. The gauge cases cover rounding, label placement and
 * colour inversion, and the wrapping cases cover where lines break and what is cut.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "draw.hpp"
#include "tui/widgets.hpp"

using namespace tui;
using widgets_test::draw;
using widgets_test::render;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// The block character is three bytes in UTF-8, so each find resumes three bytes on. Twenty filled
// cells are 60 bytes, which is why the string's size would not do.
std::size_t count_blocks(const std::string& row) {
    std::size_t n = 0;
    for (std::size_t pos = 0; (pos = row.find("█", pos)) != std::string::npos; pos += 3) ++n;
    return n;
}

}  // namespace

TEST(Gauge, FillsTheNearestWholeCellWithHalvesAwayFromZero) {
    struct Case {
        uint16_t width, percent;
        std::size_t filled;
    };
    // At width 40, 1 percent is 0.4 of a cell and shows nothing, while 2 percent is 0.8 and shows
    // one.
    for (auto c : {Case{40, 50, 20}, Case{40, 1, 0}, Case{40, 2, 1}, Case{40, 0, 0}, Case{40, 100, 40},
                   Case{10, 25, 3} /* 2.5 rounds up */, Case{10, 250, 10} /* never past full */}) {
        // Two rows: the label sits on the second, the first shows the bare fill.
        auto rows = render(c.width, 2, [&](Buffer& b, Rect r) { draw_gauge(b, r, c.percent, "", Style{}); });
        EXPECT_EQ(count_blocks(rows[0]), c.filled) << c.width << " wide at " << c.percent;
    }
}

// Seventy percent of ten columns fills 0 to 6. The two-letter label starts at (10 - 2) / 2 = 4, so
// it covers columns 4 and 5 and leaves column 6 as a blank over the fill. That blank still looks
// filled, because its background carries the gauge colour.
TEST(Gauge, CentresTheLabelOnTheMiddleRowAndInvertsItOverTheFill) {
    const Style cyan_bold{.fg = Color::Cyan, .add = BOLD};
    auto buf = draw(10, 3, [&](Buffer& b, Rect r) { draw_gauge(b, r, 70, "ab", cyan_bold); });
    EXPECT_THAT(buf.lines(), ElementsAre("███████   ", "████ab    ", "███████   "));

    struct Expect {
        uint16_t x;
        Color fg, bg;
    };
    // Filled: block in c. Label and the cell after it over the fill: default on c.
    // Unfilled: c on default, label or not.
    for (auto e : {Expect{0, Color::Cyan, Color::Default}, Expect{4, Color::Default, Color::Cyan},
                   Expect{5, Color::Default, Color::Cyan}, Expect{6, Color::Default, Color::Cyan},
                   Expect{7, Color::Cyan, Color::Default}}) {
        const Cell& cell = buf.at(e.x, 1);
        EXPECT_EQ(cell.fg, e.fg) << "column " << e.x;
        EXPECT_EQ(cell.bg, e.bg) << "column " << e.x;
        // Inversion touches the colours only; bold holds in every sampled column.
        EXPECT_TRUE(cell.mods & BOLD) << "column " << e.x;
    }
    EXPECT_EQ(buf.at(6, 0).fg, Color::Cyan);  // only the label row is inverted

    // A label across the end of the fill: inverted over it, plain c past it.
    auto half = draw(10, 1, [&](Buffer& b, Rect r) { draw_gauge(b, r, 50, "ab", cyan_bold); });
    // Half of ten fills columns 0 to 4, so the label's "a" lies on the fill and its "b" just past
    // it.
    EXPECT_EQ(half.row_text(0), "████ab    ");
    EXPECT_EQ(half.at(4, 0).fg, Color::Default);
    EXPECT_EQ(half.at(4, 0).bg, Color::Cyan);
    EXPECT_EQ(half.at(5, 0).fg, Color::Cyan);
    EXPECT_EQ(half.at(5, 0).bg, Color::Default);
}

// A label too long to centre starts at column 0 and loses its end.
TEST(Gauge, CutsALabelWiderThanTheGauge) {
    auto rows = render(6, 1, [&](Buffer& b, Rect r) { draw_gauge(b, r, 0, "abcdefgh", Style{}); });
    EXPECT_THAT(rows, ElementsAre("abcdef"));
}

// Here rows is the expected result with trailing blanks and trailing empty rows removed.
struct WrapCase {
    const char* name;
    uint16_t width;
    Wrap mode;
    std::vector<std::string> lines;
    std::vector<std::string> rows;
};

// In the greedy case "aa bb" takes 5 of 7 cells and " cc" would make 8, so the row ends there.
// With Keep, "ab   cd" at width 3 loses one blank at the break; the other two and "c" fill the
// second row, and "d" goes to a third.
TEST(Wrapped, BreaksAtBlanksAndInsideOverlongWords) {
    const std::vector<WrapCase> cases = {
        {"fits", 20, Wrap::Trim, {"RX 0B/s  TX 0B/s"}, {"RX 0B/s  TX 0B/s"}},
        {"break at a blank", 5, Wrap::Trim, {"hello world"}, {"hello", "world"}},
        {"greedy", 7, Wrap::Trim, {"aa bb cc dd"}, {"aa bb", "cc dd"}},
        {"long word split", 4, Wrap::Trim, {"abcdefghij"}, {"abcd", "efgh", "ij"}},
        {"long word on a row of its own", 5, Wrap::Trim, {"ab cdefghij"}, {"ab", "cdefg", "hij"}},
        {"trim drops leading blanks", 20, Wrap::Trim, {"   indented"}, {"indented"}},
        {"keep keeps leading blanks", 20, Wrap::Keep, {"   indented"}, {"   indented"}},
        {"trim: continuation starts at a word", 3, Wrap::Trim, {"ab   cd"}, {"ab", "cd"}},
        {"keep: one blank eaten per break", 3, Wrap::Keep, {"ab   cd"}, {"ab", "  c", "d"}},
        {"each line on its own rows", 5, Wrap::Trim, {"one two", "", "three"}, {"one", "two", "", "three"}},
        {"wide characters take two cells", 5, Wrap::Trim, {"漢字漢 ab"}, {"漢字", "漢 ab"}},
        {"wide word broken by width", 3, Wrap::Trim, {"漢字漢"}, {"漢", "字", "漢"}},
    };
    for (const auto& c : cases) {
        auto rows = render(c.width, 8, [&](Buffer& b, Rect r) { draw_wrapped(b, r, c.lines, c.mode); });
        // The reverse search finds the last row with text, and base() points just past it. Empty
        // rows in the middle survive, as the one between "two" and "three" must.
        rows.erase(std::find_if(rows.rbegin(), rows.rend(), [](auto& s) { return !s.empty(); }).base(), rows.end());
        EXPECT_THAT(rows, ElementsAreArray(c.rows)) << c.name;
    }
}

// At width 3, "one two" uses both rows of the rectangle, so "three" is dropped and the row below
// stays blank. The text takes on the red already in the cells.
TEST(Wrapped, CutsRowsBelowTheRectangleAndLeavesItsStyleAlone) {
    std::vector<std::string> lines{"one two", "three"};
    Buffer buf(Rect{0, 0, 5, 3});
    buf.set_style(Rect{0, 0, 5, 3}, Style{.fg = Color::Red});
    draw_wrapped(buf, Rect{1, 0, 3, 2}, lines, Wrap::Trim);
    EXPECT_THAT(buf.lines(), ElementsAre(" one ", " two ", "     "));
    EXPECT_EQ(buf.at(1, 0).fg, Color::Red);
}
