/*
 * Draws the details panel for a hand-made process row and compares the lines inside its box. One
 * base row is altered case by case, so an expected block departs from the first only in the fields
 * its case changes. Further tests cover a selection past the end, wrapping in a narrow panel, an
 * empty list and sizes too small for content.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "render.hpp"
#include "ui/details_panel.hpp"

using namespace metrics;
using namespace app;
using namespace ui;

using namespace tui;
using ui_test::draw;
using ui_test::render_inside;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

ProcRow shell() {
    ProcRow p;
    p.pid = 424;
    p.ppid = 410;
    p.user = "root";
    p.uid = "Uid(0)";
    // Zero threads is a known value and must print as 0, unlike a missing one, which prints as a
    // dash.
    p.threads = 0;
    // 7500 seconds, shown as 02:05:00.
    p.run_time = 2 * 3600 + 5 * 60;
    p.rss = 5557452;   // 5.3MiB
    p.vms = 13526630;  // 12.9MiB
    p.command = "/bin/bash --login";
    return p;
}

std::vector<std::string> details(const AppState& s, uint16_t width = 40, uint16_t height = 10) {
    return render_inside(width, height, [&](Buffer& b, Rect r) { draw_details_panel(b, r, s); });
}

}  // namespace

TEST(DetailsPanel, ShowsTheSelectedRow) {
    struct Case {
        const char* name;
        void (*change)(ProcRow&);
        std::vector<std::string> rows;
    };
    const std::vector<Case> cases = {
        {"as read", [](ProcRow&) {},
         {"pid 424 ppid 410", "user root uid Uid(0)", "thr 0 nice - cpu 02:05:00", "rss 5.3MiB vms 12.9MiB", "cmd:",
          "/bin/bash --login"}},
        {"nothing optional",
         [](ProcRow& p) {
             p.ppid.reset();
             p.user.reset();
             p.uid.reset();
             p.threads.reset();
             p.run_time.reset();
         },
         {"pid 424 ppid -", "user - uid -", "thr - nice - cpu -", "rss 5.3MiB vms 12.9MiB", "cmd:",
          "/bin/bash --login"}},
        {"last second of a day", [](ProcRow& p) { p.run_time = 86399; },
         {"pid 424 ppid 410", "user root uid Uid(0)", "thr 0 nice - cpu 23:59:59", "rss 5.3MiB vms 12.9MiB", "cmd:",
          "/bin/bash --login"}},
        {"days and a nice value",
         [](ProcRow& p) {
             // Three full days split off as 3d and the rest prints as a clock time; the case
             // above, at 86399 seconds one short of a day, has no day part.
             p.run_time = 3 * 86400 + 4 * 3600 + 5 * 60 + 6;
             p.nice = -5;
         },
         {"pid 424 ppid 410", "user root uid Uid(0)", "thr 0 nice -5 cpu 3d 04:05:06", "rss 5.3MiB vms 12.9MiB",
          "cmd:", "/bin/bash --login"}},
    };
    for (const auto& c : cases) {
        AppState s;
        // A fresh row for each case, so no change carries over to the next.
        ProcRow p = shell();
        c.change(p);
        s.snapshot.procs = {p};
        // Eight rows leave six inside, just enough for the six expected lines.
        auto rows = details(s, 40, 8);
        EXPECT_THAT(rows, ElementsAreArray(c.rows)) << c.name;
    }
}

TEST(DetailsPanel, ClampsASelectionPastTheEnd) {
    AppState s;
    ProcRow other = shell();
    other.pid = 1;
    s.snapshot.procs = {other, shell()};
    // Index 7 in a list of two falls back to the last row.
    s.selected = 7;
    EXPECT_EQ(details(s)[0], "pid 424 ppid 410");
    s.selected = 0;
    EXPECT_EQ(details(s)[0], "pid 1 ppid 410");
}

TEST(DetailsPanel, WrapsALongCommandKeepingItsBlanks) {
    AppState s;
    ProcRow p = shell();
    // A line break uses up one blank: of the three before print two open the next line, and of the
    // two before --verbose one does.
    p.command = "python3 -c   print(1)  --verbose";
    s.snapshot.procs = {p};
    auto buf = draw(16, 12, [&](Buffer& b, Rect r) { draw_details_panel(b, r, s); });
    EXPECT_THAT(buf.row_text(0), ::testing::StartsWith("┌Details─"));
    auto rows = details(s, 16, 12);
    // 14 columns inside: the earlier lines wrap too, and nothing runs past the bottom.
    EXPECT_THAT(rows, ElementsAre("pid 424 ppid", "410", "user root uid", "Uid(0)", "thr 0 nice -", "cpu 02:05:00",
                                  "rss 5.3MiB vms", "12.9MiB", "cmd:", "python3 -c"));
    // Two more rows than before, which brings the last two lines of the command into view.
    auto tall = details(s, 16, 14);
    EXPECT_THAT(std::vector<std::string>(tall.end() - 3, tall.end()),
                ElementsAre("python3 -c", "  print(1)", " --verbose"));
}

TEST(DetailsPanel, EmptyOrTooSmall) {
    AppState none;
    // Four rows leave two inside: the message and a blank one.
    EXPECT_THAT(details(none, 30, 4), ElementsAre("no process selected", ""));

    AppState one;
    one.snapshot.procs = {shell()};
    // The first size leaves 9 inner columns, the second 1 inner row; either way the inside stays
    // blank.
    for (auto [w, h] : {std::pair<uint16_t, uint16_t>{11, 8}, {30, 3}}) {
        auto rows = details(one, w, h);
        EXPECT_THAT(rows, ::testing::Each("")) << w << "x" << h;
    }
}
