/*
 * Checks which mounts the disk panel keeps, in what order it lists them, and how it draws their
 * gauges. The filter is tested directly through visible_disks, then the panel is drawn into a
 * buffer from an AppState and read back as text. labels strips the gauge fill so that rows compare
 * as plain words, while the gauge test looks at single cells instead.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "render.hpp"
#include "ui/disk_panel.hpp"

using namespace metrics;
using namespace app;
using namespace ui;

using namespace tui;
using ui_test::draw;
using ui_test::render_inside;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

namespace {

// Takes used before total, the order the labels print them in, and swaps them for DiskRow, whose
// total comes first.
DiskRow disk(std::string mount, std::string type, uint64_t used, uint64_t total) {
    return DiskRow{std::move(mount), std::move(type), total, used};
}

// The result holds pointers to rows, so the vector given to visible_disks must outlive this call;
// the mounts are copied out as strings.
std::vector<std::string> mounts_of(const std::vector<const DiskRow*>& rows) {
    std::vector<std::string> out;
    for (auto* r : rows) out.push_back(r->mount_point);
    return out;
}

AppState with_disks(std::vector<DiskRow> disks, bool all = false) {
    AppState s;
    s.snapshot.disks = std::move(disks);
    s.show_all_fs = all;
    return s;
}

// The labels of the panel's rows, without the fill around them.
std::vector<std::string> labels(const std::vector<std::string>& rows) {
    // The row is taken by value because the fill is erased from it.
    std::vector<std::string> out;
    for (auto row : rows) {
        // "█" is three bytes in UTF-8, hence the 3; the search starts over until no block is left.
        for (std::size_t pos; (pos = row.find("█")) != std::string::npos;) row.erase(pos, 3);
        auto b = row.find_first_not_of(' ');
        // A row of blanks gives npos, and substr(npos) would throw, so it becomes an empty string.
        out.push_back(b == std::string::npos ? "" : ui_test::rstrip(row.substr(b)));
    }
    return out;
}

}  // namespace

TEST(VisibleDisks, HidesPseudoFilesystemsTmpAndRepeatedMountPoints) {
    struct Case {
        const char* name;
        std::vector<DiskRow> disks;
        bool all;
        std::vector<std::string> kept;
    };
    // "/" comes twice: filtering keeps one entry for it, showing everything keeps both.
    const std::vector<DiskRow> mixed = {
        disk("/run", "tmpfs", 1, 10),         disk("/", "ext4", 5, 10),
        disk("/home", "ext4", 2, 10),         disk("/var/lib/docker/overlay2/x", "overlay", 1, 10),
        disk("/tmp", "ext4", 1, 10),          disk("/", "ext4", 9, 10),
    };
    // The /tmp test compares plain text, not path parts: "/tmpdata" goes along with "/tmp/build",
    // while "/tm" stays. Types match by case, so "TMPFS" passes where "tmpfs" would not.
    const std::vector<Case> cases = {
        {"filtered", mixed, false, {"/", "/home"}},
        {"all", mixed, true, {"/run", "/", "/home", "/var/lib/docker/overlay2/x", "/tmp", "/"}},
        {"plain prefix",
         {disk("/tm", "ext4", 0, 1), disk("/tmpdata", "ext4", 0, 1), disk("/tmp/build", "xfs", 0, 1),
          disk("/dev", "devtmpfs", 0, 1), disk("/data", "TMPFS", 0, 1)},
         false,
         {"/tm", "/data"}},
        // A hidden row does not claim its mount point.
        {"skipped rows take no place", {disk("/home", "tmpfs", 0, 1), disk("/home", "ext4", 0, 1)}, false, {"/home"}},
        {"none", {}, false, {}},
    };
    for (const auto& c : cases) {
        // ElementsAreArray compares order too, so the filter has to keep the input order; sorting
        // is left to the panel.
        EXPECT_THAT(mounts_of(visible_disks(c.disks, c.all)), ElementsAreArray(c.kept)) << c.name;
    }
}

TEST(DiskPanel, ListsKeptDisksFullestFirstInStableOrder) {
    // /c and /d tie at 50%, /e and /f at 0%, and both pairs must stay in input order. A total of 0
    // reads as 0% instead of dividing by zero.
    std::vector<DiskRow> disks = {
        disk("/a", "ext4", 10, 100), disk("/b", "ext4", 90, 100), disk("/c", "ext4", 50, 100),
        disk("/d", "ext4", 50, 100), disk("/e", "ext4", 0, 0),    disk("/f", "ext4", 0, 0),
        disk("/g", "tmpfs", 99, 100),
    };
    // Nine rows less two of border leave seven, one more than the kept disks, so the last label is
    // empty.
    auto rows = render_inside(40, 9, [&](Buffer& b, Rect r) { draw_disk_panel(b, r, with_disks(disks)); });
    EXPECT_THAT(labels(rows), ElementsAre("/b   90% 90B/100B", "/c   50% 50B/100B", "/d   50% 50B/100B",
                                          "/a   10% 10B/100B", "/e    0% 0B/0B", "/f    0% 0B/0B", ""));

    // Five kept disks in three rows: the three fullest.
    auto three = render_inside(40, 5, [&](Buffer& b, Rect r) { draw_disk_panel(b, r, with_disks(disks)); });
    EXPECT_THAT(labels(three), ElementsAre("/b   90% 90B/100B", "/c   50% 50B/100B", "/d   50% 50B/100B"));

    // With the filter off the tmpfs mount counts as well, and its 99% puts it above /b.
    auto all = draw(40, 4, [&](Buffer& b, Rect r) { draw_disk_panel(b, r, with_disks(disks, true)); });
    EXPECT_THAT(all.row_text(0), HasSubstr("┌Disk [all]─"));
    EXPECT_THAT(all.row_text(1), HasSubstr("/g   99% 99B/100B"));
}

TEST(DiskPanel, LabelRoundsHalfToEvenWhileTheGaugeTruncates) {
    std::vector<DiskRow> disks = {disk("/a", "ext4", 17, 40), disk("/b", "ext4", 87, 200),
                                  disk("/var/lib/docker", "ext4", 1, 1000)};
    // 102 columns less two of border make a gauge of 100 cells, so one cell is one percent.
    auto buf = draw(102, 5, [&](Buffer& b, Rect r) { draw_disk_panel(b, r, with_disks(disks)); });
    auto rows = buf.lines();
    EXPECT_THAT(rows[0], HasSubstr("┌Disk [filtered]─"));
    EXPECT_THAT(rows[1], HasSubstr("/b   44% 87B/200B"));  // 43.5
    EXPECT_THAT(rows[2], HasSubstr("/a   42% 17B/40B"));   // 42.5
    EXPECT_THAT(rows[3], HasSubstr("/var/lib/do~    0% 1B/1000B"));
    struct Fill {
        uint16_t row;
        // Also the x of the last filled cell, since the border takes column 0.
        uint16_t cells;
    };
    // A filled cell is a block, or a blank on magenta behind the label.
    auto filled = [&](uint16_t x, uint16_t y) {
        const Cell& c = buf.at(x, y);
        return c.symbol() == "█" || c.bg == Color::Magenta;
    };
    // 43.5% fills 43 cells though its label says 44%; 42.5% fills 42. The cell at that x must be
    // filled and the next one not, which pins the length exactly.
    for (auto f : {Fill{1, 43}, Fill{2, 42}}) {
        EXPECT_TRUE(filled(f.cells, f.row)) << "row " << f.row;
        EXPECT_FALSE(filled(f.cells + 1, f.row)) << "row " << f.row;
    }
}

TEST(DiskPanel, SaysNoMountsWhenNothingIsLeft) {
    // An empty list and a list that the filter empties must look the same.
    for (auto& disks : {std::vector<DiskRow>{}, std::vector<DiskRow>{disk("/run", "tmpfs", 1, 2)}}) {
        auto rows = render_inside(30, 4, [&](Buffer& b, Rect r) { draw_disk_panel(b, r, with_disks(disks)); });
        EXPECT_THAT(rows, ElementsAre("no mounts", ""));
    }
    // No inner row at all: just the border.
    auto flat = draw(30, 2, [&](Buffer& b, Rect r) {
        draw_disk_panel(b, r, with_disks({disk("/", "ext4", 1, 2)}));
    });
    EXPECT_THAT(flat.row_text(1), ::testing::StartsWith("└──"));
}
