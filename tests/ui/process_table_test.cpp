#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "render.hpp"
#include "ui/process_table.hpp"

using namespace metrics;
using namespace app;
using namespace ui;

using namespace tui;
using ::testing::StartsWith;
using ui_test::rstrip;
using ui_test::sample_state;

namespace {

// Pids count up from 1000, so the pid on a line tells which index is drawn there. selected may lie
// past the end, which some cases need.
AppState with_rows(std::size_t n, std::size_t selected) {
    AppState state = sample_state();
    for (std::size_t i = 0; i < n; ++i)
        state.snapshot.procs.push_back(ProcRow{.pid = uint32_t(1000 + i), .command = "cmd", .status = "Sleep"});
    state.selected = selected;
    return state;
}

Buffer table(uint16_t w, uint16_t h, const AppState& state) {
    Buffer buf(Rect{0, 0, w, h});
    draw_process_table(buf, buf.area(), state);
    return buf;
}

// The text between the box's side borders.
std::string inside(const Buffer& buf, uint16_t y) {
    std::string s;
    // Written as x + 1 < width so that a width of 0 does not wrap around. Symbols such as "▼" add
    // three bytes for one cell, so byte offsets match columns only on lines without them.
    for (uint16_t x = 1; x + 1 < buf.area().width; ++x) s += buf.at(x, y).symbol();
    return rstrip(s);
}

}  // namespace

TEST(ProcessTable, WindowFollowsTheSelectionAndStopsAtTheEnds) {
    struct Case {
        std::size_t rows, selected;
        uint16_t height;
        // Index of the top process in view, number of processes in view, and the highlighted line
        // counted from the top of the view.
        std::size_t first, shown, highlighted;
    };
    // Height 23 less two borders and the header leaves 20 lines. The selection is kept in the
    // middle where possible: 50 gives a first row of 50 - 10 = 40. Near the end the window stops
    // at 100 - 20 = 80, and a selection of 250 acts like the last row, 99. In the empty table 99
    // is a line that is never reached, so no highlight is expected.
    const Case cases[] = {
        {100, 0, 23, 0, 20, 0},   {100, 50, 23, 40, 20, 10}, {100, 99, 23, 80, 20, 19},
        {100, 250, 23, 80, 20, 19}, {5, 0, 23, 0, 5, 0},      {5, 4, 23, 0, 5, 4},
        {5, 3, 4, 3, 1, 0} /* header and one row */,        {0, 7, 10, 0, 0, 99},
    };
    for (const Case& c : cases) {
        Buffer buf = table(60, c.height, with_rows(c.rows, c.selected));
        EXPECT_THAT(inside(buf, 1), StartsWith("PID    CPU%▼")) << "header";
        // i + 3 < height visits the lines below the header and above the bottom border, including
        // those with no process.
        for (uint16_t i = 0; i + 3 < c.height; ++i) {
            const uint16_t y = 2 + i;
            if (i < c.shown) {
                EXPECT_EQ(inside(buf, y).substr(0, 6), fmt::format("{:>6}", 1000 + c.first + i)) << c.selected;
            } else {
                EXPECT_EQ(inside(buf, y), "") << c.selected << " row " << i;
            }
            // One cell is enough here; the focus test checks the highlight across the full width.
            EXPECT_EQ(buf.at(30, y).bg, i == c.highlighted ? Color::Cyan : Color::Default) << c.selected;
        }
    }
}

TEST(ProcessTable, ThreeRowsShowOnlyTheBoxAndTitle) {
    // The one line inside stays blank: the header is left out as well when no process would fit
    // below it.
    Buffer buf = table(40, 3, with_rows(3, 0));
    EXPECT_EQ(buf.lines(), (std::vector<std::string>{"┌Processes [CPU▼]──────────────────────┐",
                                                     "│                                      │",
                                                     "└──────────────────────────────────────┘"}));
}

TEST(ProcessTable, DropsTheUserColumnBelowNinetyCells) {
    AppState state = sample_state();
    // A total of 0 must give a share of 0.0, not a division by zero.
    state.snapshot.mem_total = 0;
    // The 12.2% process comes first although the title says CPU▼, since the order is the caller's.
    // Values above 100% are shown as they are, a missing user reads "-", and long states and users
    // are cut to 6 and 8 cells.
    state.snapshot.procs = {ProcRow{.pid = 7, .command = std::string(40, 'x'), .user = std::nullopt,
                                    .status = "UninterruptibleDiskSleep", .cpu = 12.25f, .rss = 1280},
                            ProcRow{.pid = 999999, .command = "sh", .user = "averylongname", .status = "Zombie",
                                    .cpu = 250.0f, .rss = 5}};
    // 91 columns less the borders are 89, one below the limit. COMMAND has a limit of its own: the
    // 40 x's are cut to 22 cells here and to 30 with USER shown, although the line has room for
    // more.
    Buffer six = table(91, 5, state);
    EXPECT_EQ(inside(six, 1), "PID    CPU%▼  MEM%   RSS       STATE  COMMAND");
    EXPECT_EQ(inside(six, 2), "     7  12.2    0.0     1.2KiB Unint~ " + std::string(21, 'x') + "~");
    EXPECT_EQ(inside(six, 3), "999999 250.0    0.0         5B Zombie sh");

    Buffer seven = table(92, 5, state);
    EXPECT_EQ(inside(seven, 1), "PID    CPU%▼  MEM%   RSS       STATE  USER     COMMAND");
    EXPECT_EQ(inside(seven, 2), "     7  12.2    0.0     1.2KiB Unint~ -        " + std::string(29, 'x') + "~");
    EXPECT_EQ(inside(seven, 3), "999999 250.0    0.0         5B Zombie averylo~ sh");
}

// The PID column holds the highest pid the kernel can hand out (pid_max - 1), never fewer than six
// cells; the header and the columns after it move with it, and USER still comes at 90 cells.
TEST(ProcessTable, PidColumnFitsTheHighestPidTheKernelHandsOut) {
    struct Case {
        uint32_t pid_max, pid;
        const char *pid_header, *pid_cell;
    };
    // The width follows pid_max and not the pids present: with 4194304 even pid 1 is padded to
    // seven cells. The step comes at 1000001, whose highest pid, 1000000, is the first with seven
    // digits.
    const Case cases[] = {
        {0, 999999, "PID   ", "999999"},  // not known: six cells, as always
        {32768, 32767, "PID   ", " 32767"},
        {1000000, 999999, "PID   ", "999999"},  // pids up to 999999: still six
        {1000001, 1000000, "PID    ", "1000000"},
        {4194304, 1234561, "PID    ", "1234561"},  // systemd's pid_max on 64-bit machines
        {4194304, 1, "PID    ", "      1"},
    };
    for (const Case& c : cases) {
        AppState state = sample_state();
        // Keeps MEM% at 0.0; against the sample's total of 1000, the 1280 bytes would show as
        // 100.0.
        state.snapshot.mem_total = 0;
        state.snapshot.pid_max = c.pid_max;
        state.snapshot.procs = {
            ProcRow{.pid = c.pid, .command = "sh", .user = "root", .status = "Sleep", .cpu = 12.25f, .rss = 1280}};
        // Header and cell have the same width plus one blank, so the rest of both lines can be
        // compared unchanged for six and seven cells.
        const std::string head = std::string(c.pid_header) + " ", cell = std::string(c.pid_cell) + " ";
        Buffer six = table(91, 4, state);
        EXPECT_EQ(inside(six, 1), head + "CPU%▼  MEM%   RSS       STATE  COMMAND") << c.pid_max;
        EXPECT_EQ(inside(six, 2), cell + " 12.2    0.0     1.2KiB Sleep  sh") << c.pid_max;
        Buffer seven = table(92, 4, state);
        EXPECT_EQ(inside(seven, 1), head + "CPU%▼  MEM%   RSS       STATE  USER     COMMAND") << c.pid_max;
        EXPECT_EQ(inside(seven, 2), cell + " 12.2    0.0     1.2KiB Sleep  root     sh") << c.pid_max;
    }
}

TEST(ProcessTable, MemoryShareIsTheResidentSizeOverTotal) {
    AppState state = with_rows(0, 0);
    state.snapshot.mem_total = 4000;
    // 1000 of 4000 is 25.0%. The second process claims more than the total and is held at 100.0.
    state.snapshot.procs = {ProcRow{.pid = 1, .rss = 1000}, ProcRow{.pid = 2, .rss = 9000}};
    Buffer buf = table(60, 5, state);
    // The MEM% column starts at cell 14 and is five wide; these lines are ASCII, so cells and
    // bytes agree.
    EXPECT_EQ(inside(buf, 2).substr(14, 5), " 25.0");
    EXPECT_EQ(inside(buf, 3).substr(14, 5), "100.0");
}

TEST(ProcessTable, MarksTheSortKeyInTitleAndHeader) {
    struct Case {
        SortKey key;
        bool desc;
        const char* title;
        const char* header;
    };
    // The arrow points down for descending and up for ascending. It takes the place of a blank
    // after the column name, so the headers do not shift when the key changes.
    const Case cases[] = {
        {SortKey::Cpu, true, "┌Processes [CPU▼]─", "PID    CPU%▼  MEM%   RSS"},
        {SortKey::Cpu, false, "┌Processes [CPU▲]─", "PID    CPU%▲  MEM%   RSS"},
        {SortKey::Mem, true, "┌Processes [MEM▼]─", "PID    CPU%   MEM%▼  RSS"},
        {SortKey::Pid, false, "┌Processes [PID▲]─", "PID▲   CPU%   MEM%   RSS"},
        {SortKey::Pid, true, "┌Processes [PID▼]─", "PID▼   CPU%   MEM%   RSS"},
    };
    for (const Case& c : cases) {
        AppState state = with_rows(2, 0);
        state.sort_key = c.key;
        state.sort_desc = c.desc;
        Buffer buf = table(60, 5, state);
        EXPECT_THAT(buf.row_text(0), StartsWith(c.title));
        EXPECT_THAT(inside(buf, 1), StartsWith(c.header));
    }
    // Ten cells lie between the corners, so the title is cut before its sort mark and the right
    // corner survives.
    Buffer narrow = table(12, 5, with_rows(1, 0));
    EXPECT_EQ(narrow.row_text(0), "┌Processes ┐");
}

TEST(ProcessTable, BorderFollowsFocusAndTheSelectionIsAlwaysHighlighted) {
    for (Focus focus : {Focus::Proc, Focus::Summary}) {
        AppState state = with_rows(3, 1);
        state.focus = focus;
        Buffer buf = table(60, 6, state);
        const Color border = focus == Focus::Proc ? Color::Cyan : Color::DarkGray;
        // The corner, the title, the right border and the bottom share one colour. The point 59,3
        // lies on the selected line, so the highlight must stop short of the border.
        for (auto [x, y] : {std::pair{0, 0}, {3, 0}, {59, 3}, {20, 5}}) EXPECT_EQ(buf.at(x, y).fg, border) << x << "," << y;
        for (uint16_t x = 1; x < 59; ++x) {  // header bold gray, the selected row black on cyan, gaps included
            EXPECT_EQ(buf.at(x, 1).fg, Color::Gray) << x;
            EXPECT_TRUE(buf.at(x, 1).mods & BOLD) << x;
            EXPECT_EQ(buf.at(x, 3).fg, Color::Black) << x;
            EXPECT_EQ(buf.at(x, 3).bg, Color::Cyan) << x;
            // The line just above the selected one must keep the default background.
            EXPECT_EQ(buf.at(x, 2).bg, Color::Default) << x;
        }
    }
}
