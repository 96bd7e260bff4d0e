/*
 * Draws whole screens at chosen sizes and checks where the boxes land and what the header, footer
 * and compact line say. screen runs draw_screen over a full buffer, and find_box then recovers a
 * box's rectangle from its title and corners, so the layout is tested through what is visible. Row
 * 0 is the header, the last row is the footer when there is room, and the body lies between.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "render.hpp"
#include "ui/frame.hpp"

using namespace metrics;
using namespace app;
using namespace ui;

using namespace tui;
using ::testing::EndsWith;
using ::testing::StartsWith;
using ui_test::draw;
using ui_test::find_box;
using ui_test::rstrip;
using ui_test::sample_state;

namespace {

// The buffer is returned by value, so a test can keep several screens and compare them.
Buffer screen(uint16_t w, uint16_t h, const AppState& state) {
    Buffer buf(Rect{0, 0, w, h});
    draw_screen(buf, state);
    return buf;
}

// Ends with the separator; the tests append the focus text, which changes with the state.
const std::string FOOTER =
    "q quit | p/space pause | +/- interval | Tab focus | c/m/p sort | r reverse | d details | f fs-filter | ";

}  // namespace

TEST(Frame, StacksTheLeftColumnByAQuarterOfItsHeight) {
    struct Case {
        // Expected heights of the three boxes. With one header and one footer row they fill the
        // screen: at 24 rows, 1 + 6 + 7 + 9 + 1.
        uint16_t rows, cpu, mem, procs;
    };
    // At 9 rows the body keeps its 8, the process area its 7, and the footer loses its row.
    for (auto c : {Case{24, 6, 7, 9}, Case{40, 9, 9, 20}, Case{60, 12, 10, 36}, Case{9, 1, 0, 7}}) {
        for (uint16_t width : {120, 160}) {  // wide, where the CPU title is not covered
            Buffer buf = screen(width, c.rows, sample_state());
            auto procs = find_box(buf, "Processes");
            ASSERT_TRUE(procs) << c.rows;
            // Rect serves as a plain pair here: y and height go into its first two fields, so that
            // one comparison covers both.
            EXPECT_EQ((Rect{procs->y, procs->height}), (Rect{uint16_t(1 + c.cpu + c.mem), c.procs})) << c.rows;
            // At 9 rows Memory has no height and CPU a single row, too little for find_box, which
            // needs a bottom corner below the top one.
            if (c.mem == 0) continue;
            auto cpu = find_box(buf, "CPU");
            auto mem = find_box(buf, "Memory");
            ASSERT_TRUE(cpu && mem) << c.rows;
            EXPECT_EQ((Rect{cpu->y, cpu->height}), (Rect{1, c.cpu})) << c.rows;
            EXPECT_EQ((Rect{mem->y, mem->height}), (Rect{uint16_t(1 + c.cpu), c.mem})) << c.rows;
        }
    }
}

// Of 100 columns Memory gets 0 to 51 and Disk 52 to 99, so the two corners stand side by side with
// no gap.
TEST(MemoryDiskRow, GivesMemoryTheLeftFiftyTwoPercent) {
    AppState s;
    s.snapshot.disks = {DiskRow{"/", "ext4", 2, 1}};
    auto buf = draw(100, 7, [&](Buffer& b, Rect r) { draw_memory_disk_row(b, r, s); });
    EXPECT_THAT(buf.row_text(0), ::testing::StartsWith("┌Memory"));
    EXPECT_EQ(buf.at(51, 0).symbol(), "┐");
    EXPECT_EQ(buf.at(52, 0).symbol(), "┌");
    EXPECT_EQ(buf.at(99, 0).symbol(), "┐");
}

TEST(Frame, ShowsTheRightColumnFrom120Columns) {
    AppState state = sample_state();
    // One column short of the limit: the table takes the full width, and the compact line stands
    // in for the missing Net and GPU boxes.
    Buffer narrow = screen(119, 24, state);
    EXPECT_FALSE(find_box(narrow, "GPU"));
    EXPECT_FALSE(find_box(narrow, "Net"));
    EXPECT_EQ(find_box(narrow, "Processes")->width, 119);
    EXPECT_THAT(narrow.row_text(1), StartsWith("RX "));

    // The left column has 86 cells and the right one 34. GPU takes 5 rows and Net the remaining
    // 17, down to the footer at row 23.
    Buffer wide = screen(120, 24, state);
    EXPECT_EQ(find_box(wide, "Processes")->width, 86);
    EXPECT_EQ(find_box(wide, "GPU"), (Rect{86, 1, 34, 5}));  // even without any GPU
    EXPECT_EQ(find_box(wide, "Net"), (Rect{86, 6, 34, 17}));
    EXPECT_THAT(wide.row_text(1), StartsWith("┌CPU"));

    // Details goes on top with 11 rows. GPU only moves down, and Net pays for it, shrinking from
    // 17 rows to 6.
    state.show_details = true;
    Buffer details = screen(120, 24, state);
    EXPECT_EQ(find_box(details, "Details"), (Rect{86, 1, 34, 11}));
    EXPECT_EQ(find_box(details, "GPU"), (Rect{86, 12, 34, 5}));
    EXPECT_EQ(find_box(details, "Net"), (Rect{86, 17, 34, 6}));
}

// Below 120 columns there is no right column, so Details shares the process area: 20 rows split
// into 12 and 8 at height 40, 9 rows into 6 and 3 at height 24.
TEST(Frame, NarrowDetailsTakeTheBottomOfTheProcessArea) {
    AppState state = sample_state();
    state.show_details = true;
    struct Case {
        uint16_t rows, table, details;
    };
    for (auto c : {Case{40, 12, 8}, Case{24, 6, 3} /* the table keeps its 6 first */}) {
        Buffer buf = screen(100, c.rows, state);
        auto table = find_box(buf, "Processes");
        auto details = find_box(buf, "Details");
        ASSERT_TRUE(table && details) << c.rows;
        EXPECT_EQ(table->height, c.table) << c.rows;
        EXPECT_EQ(details->height, c.details) << c.rows;
        // Details starts where the table ends and stops just above the footer, with no blank row
        // on either side.
        EXPECT_EQ(details->y, table->bottom()) << c.rows;
        EXPECT_EQ(details->bottom(), c.rows - 1) << c.rows;
    }
}

TEST(Frame, HeaderAndFooterTexts) {
    struct Case {
        Duration interval;
        bool paused;
        Focus focus;
        const char* header;
        const char* focus_text;
    };
    // The sample's 90061 seconds are one day and 01:01:01. Load 0.125 is an exact tie and goes to
    // 0.12, while 2.345 is stored slightly above its tie and goes to 2.35. The interval drops the
    // part below a millisecond: 200'999'999 ns shows as 200ms.
    const Case cases[] = {
        {Duration::from_ms(1000), false, Focus::Proc,
         "box  up 1d 01:01:01  refresh:1000ms  procs:42  load:0.12/1.00/2.35", "focus:proc"},
        {Duration{1, 500'000'000}, true, Focus::Summary,
         "box  up 1d 01:01:01  refresh:1500ms  procs:42  load:0.12/1.00/2.35  [PAUSED]", "focus:summary"},
        {Duration{0, 200'999'999}, false, Focus::Proc,
         "box  up 1d 01:01:01  refresh:200ms  procs:42  load:0.12/1.00/2.35", "focus:proc"},
    };
    for (const Case& c : cases) {
        AppState state = sample_state();
        state.interval = c.interval;
        state.paused = c.paused;
        state.focus = c.focus;
        Buffer buf = screen(200, 24, state);
        EXPECT_EQ(rstrip(buf.row_text(0)), c.header);
        EXPECT_EQ(rstrip(buf.row_text(23)), FOOTER + c.focus_text);
        EXPECT_EQ(buf.at(0, 0).fg, Color::Gray);
        // The last column is blank but still gray: the colour covers the whole row, not just the
        // text.
        EXPECT_EQ(buf.at(199, 0).fg, Color::Gray);
        EXPECT_EQ(buf.at(0, 23).fg, Color::DarkGray);
    }
}

TEST(Frame, CutsLongHeaderAndFooterAtTheRightEdge) {
    Buffer buf = screen(40, 24, sample_state());
    EXPECT_EQ(buf.row_text(0), "box  up 1d 01:01:01  refresh:1000ms  pro");
    // The footer is plain ASCII, so 40 bytes are 40 cells.
    EXPECT_EQ(buf.row_text(23), FOOTER.substr(0, 40));
    EXPECT_EQ(buf.row_text(1).substr(0, 3), "RX ");  // nothing wrapped onto the next row
}

TEST(Frame, CompactLineCoversTheStartOfTheCpuBorder) {
    constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
    // The fields left out stay empty, which stands for no reading.
    auto gpu = [](std::optional<float> util) { return GpuInfo{.vendor = "AMD", .name = "x", .util = util}; };
    struct Case {
        double rx, tx;
        std::vector<GpuInfo> gpus;
        const char* text;
    };
    // NaN and negative rates read as zero, 1023.99 is cut to 1023B, and 1e30 stops at the largest
    // uint64_t. The GPU figure is that of the first GPU: when it has no reading a "-" is shown,
    // even if the second reports 90%.
    const Case cases[] = {
        {NaN, -5.0, {}, "RX 0B/s | TX 0B/s | tot 1.5KiB/7B | GPU -"},
        {1536.9, 1023.99, {gpu(std::nullopt), gpu(90.0f)}, "RX 1.5KiB/s | TX 1023B/s | tot 1.5KiB/7B | GPU -"},
        {0.0, 1e30, {gpu(37.6f)}, "RX 0B/s | TX 16777216.0TiB/s | tot 1.5KiB/7B | GPU 38%"},
        {0.0, 0.0, {gpu(2.5f)}, "RX 0B/s | TX 0B/s | tot 1.5KiB/7B | GPU 2%"},  // the tie goes to even
    };
    for (const Case& c : cases) {
        AppState state = sample_state();
        state.rx_rate = c.rx;
        state.tx_rate = c.tx;
        state.snapshot.gpus = c.gpus;
        state.snapshot.net_rx_total = 1536;
        state.snapshot.net_tx_total = 7;
        Buffer buf = screen(100, 24, state);
        const std::string text = c.text;
        EXPECT_EQ(buf.row_text(1).substr(0, text.size()), text);
        // The text is ASCII, so its byte count is also the column just after it.
        const auto end = uint16_t(text.size());
        // The two extra cells keep the border and take the line's colour; the third is the CPU panel's.
        EXPECT_EQ(buf.at(end, 1).symbol(), "─");
        EXPECT_EQ(buf.at(end + 1, 1).fg, Color::DarkGray);
        EXPECT_EQ(buf.at(end + 2, 1).fg, Color::Default);
    }
    // These 20 characters fill the row exactly; the totals and the GPU part are cut off.
    Buffer tiny = screen(20, 24, sample_state());
    EXPECT_EQ(tiny.row_text(1), "RX 0B/s | TX 0B/s | ");
}
