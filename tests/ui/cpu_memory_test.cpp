/*
 * Draws the CPU and memory panels from hand-made snapshots into a buffer and checks the cells they
 * leave. Expected rows follow from the geometry: two columns and two rows go to the border, the
 * CPU panel spends one more row on the total, and a core's cell takes 20 columns. Further cases
 * cover clamped values, hidden cores and boxes too small for content.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "render.hpp"
#include "ui/cpu_panel.hpp"
#include "ui/memory_panel.hpp"

using namespace app;
using namespace ui;

using namespace tui;
using ui_test::draw;
using ui_test::render_inside;
using ui_test::rstrip;
using ::testing::ElementsAre;

namespace {

AppState with_cores(std::size_t n, float each, float total = 12.3f) {
    AppState s;
    s.snapshot.cpu_total = total;
    s.snapshot.cpu_per_core.assign(n, each);
    return s;
}

// The inside of a panel whose grid remainder has the given size: total row, then grid rows.
std::vector<std::string> cpu_inside(const AppState& s, uint16_t grid_w, uint16_t grid_h) {
    // Two more columns for the side borders; three more rows for the top and bottom borders and
    // the total.
    return render_inside(grid_w + 2, grid_h + 3, [&](Buffer& b, Rect r) { draw_cpu_panel(b, r, s); });
}

// One grid row of 25 % cores, each cell padded to its 20 columns.
std::string grid_row(std::initializer_list<int> cores) {
    std::string line;
    // 18 columns of text and 2 of padding. A quarter of the 6-cell bar is 1.5, drawn as 2.
    for (int i : cores) line += fmt::format("cpu{:02} ██░░░░ 25.0%  ", i);
    return line;
}

}  // namespace

TEST(CpuPanel, FillsTheGridColumnByColumn) {
    // 45 columns hold two cells, so six rows take cores 0 to 5 and the second column starts at 6.
    // The total fills 12.3 % of 45 = 5.5, cut to 5, and its 12-column label starts at (45 - 12) /
    // 2 = 16.
    auto rows = cpu_inside(with_cores(8, 25.0f), 45, 6);
    EXPECT_THAT(rows, ElementsAre("█████           total  12.3%", rstrip(grid_row({0, 6})),
                                  rstrip(grid_row({1, 7})), rstrip(grid_row({2})), rstrip(grid_row({3})),
                                  rstrip(grid_row({4})), rstrip(grid_row({5}))));
}

TEST(CpuPanel, AppendsTheCountOfHiddenCoresAfterTheLastRowsCells) {
    // 60 columns hold exactly three cells, so the count starts past the edge and is cut away.
    auto rows = cpu_inside(with_cores(64, 25.0f), 60, 4);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[1], rstrip(grid_row({0, 4, 8})));
    EXPECT_EQ(rows[3], rstrip(grid_row({2, 6, 10})));
    EXPECT_EQ(rows[4], rstrip(grid_row({3, 7, 11})));

    auto wide = cpu_inside(with_cores(64, 25.0f), 70, 4);
    // Three cells use 60 of the 70 columns and show 12 of 64 cores, leaving 52.
    EXPECT_EQ(wide[4], grid_row({3, 7, 11}) + " +52 more");
    auto cut = cpu_inside(with_cores(64, 25.0f), 45, 4);  // two columns, capacity 8
    // Only 5 columns remain beside the two cells, so the word after the count is cut away.
    EXPECT_EQ(cut[4], grid_row({3, 7}) + " +56");
    EXPECT_EQ(cut[1], rstrip(grid_row({0, 4})));
}

TEST(CpuPanel, PrintsEachCoreAsCollectedWithAClampedBar) {
    struct Case {
        float usage;
        const char* cell;
    };
    // The bar stops at empty and full, while the number keeps 150.0 and -1.0.
    for (auto c : {Case{25.0f, "cpu00 ██░░░░ 25.0%"}, Case{5.0f, "cpu00 ░░░░░░  5.0%"},
                   Case{100.0f, "cpu00 ██████ 100.0%"}, Case{150.0f, "cpu00 ██████ 150.0%"},
                   Case{-1.0f, "cpu00 ░░░░░░ -1.0%"}}) {
        auto rows = cpu_inside(with_cores(1, c.usage), 40, 1);
        EXPECT_EQ(rows[1], c.cell) << c.usage;
    }
    // A remainder narrower than a cell still shows one column, cut at its edge.
    auto narrow = cpu_inside(with_cores(2, 100.0f), 19, 2);
    EXPECT_THAT(narrow, ElementsAre("██ total  12.3%", "cpu00 ██████ 100.0%",
                                    "cpu01 ██████ 100.0%"));
}

TEST(CpuPanel, ClampsTheTotalForItsGauge) {
    struct Case {
        float total;
        const char* row;
    };
    // 20 columns: label of 12 starts at column 4.
    for (auto c : {Case{130.0f, "████total 100.0% ███"}, Case{-5.0f, "    total   0.0%"},
                   Case{50.0f, "████total  50.0%"}}) {
        auto rows = cpu_inside(with_cores(0, 0.0f, c.total), 20, 1);
        EXPECT_EQ(rows[0], c.row) << c.total;
    }
}

TEST(CpuPanel, BoxOnlyWhenTheInsideIsTooSmall) {
    auto s = with_cores(4, 25.0f);
    struct Case {
        uint16_t width, height;
    };
    for (auto c : {Case{11, 10} /* 9 inner columns */, Case{40, 3} /* 1 inner row */}) {
        auto buf = draw(c.width, c.height, [&](Buffer& b, Rect r) { draw_cpu_panel(b, r, s); });
        EXPECT_EQ(buf.row_text(0).substr(0, 6), "┌CPU") << c.width << "x" << c.height;
        for (uint16_t y = 1; y + 1 < c.height; ++y) {
            EXPECT_EQ(rstrip(ui_test::drop_edges(buf.row_text(y))), "") << c.width << "x" << c.height;
        }
    }
}

TEST(MemoryPanel, LabelsUsageWithDecimalsWhileTheGaugeTruncates) {
    AppState s;
    s.snapshot.mem_total = 10000;
    s.snapshot.mem_used = 9997;  // 99.97 %
    // 102 columns leave 100 inside, at x 1 to 100. The label rounds 99.97 to 100.0, but the gauge
    // truncates to 99 cells, so x = 100 stays empty.
    auto buf = draw(102, 4, [&](Buffer& b, Rect r) { draw_memory_panel(b, r, s); });
    EXPECT_EQ(buf.row_text(0).substr(0, 9), "┌Memory");
    EXPECT_NE(buf.row_text(1).find("mem 100.0%  9.8KiB/9.8KiB"), std::string::npos);
    EXPECT_EQ(buf.at(99, 1).symbol(), "█");  // 99 of 100 cells
    EXPECT_EQ(buf.at(100, 1).symbol(), " ");
    EXPECT_EQ(buf.at(100, 1).fg, Color::Green);
    // No swap at all: zero, and no filled cell.
    auto swap = rstrip(ui_test::drop_edges(buf.row_text(2)));
    // The label has 18 columns, so it starts after (100 - 18) / 2 = 41 blanks. A total of 0 has to
    // count as 0 % without a division by it.
    EXPECT_EQ(swap, std::string(41, ' ') + "swap   0.0%  0B/0B");
    EXPECT_EQ(buf.at(1, 2).fg, Color::Yellow);
}

TEST(MemoryPanel, BoxOnlyWithOneInnerRow) {
    AppState s;
    s.snapshot.mem_total = 100;
    s.snapshot.mem_used = 50;
    // Three rows leave one inside, too few for the two gauges.
    auto rows = render_inside(30, 3, [&](Buffer& b, Rect r) { draw_memory_panel(b, r, s); });
    EXPECT_THAT(rows, ElementsAre(""));
}
