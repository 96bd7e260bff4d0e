/*
 * Checks the lines of the network and GPU panels: their wording, how they show missing or bad
 * readings, and what happens when a line is too long for the box. The panels are drawn at small
 * sizes and read back through render_inside, which drops the borders; where the title matters, a
 * second drawing keeps them. Long lines wrap at a blank, and what no longer fits at the bottom is
 * lost.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "render.hpp"
#include "ui/gpu_panel.hpp"
#include "ui/network_panel.hpp"

using namespace metrics;
using namespace app;
using namespace ui;

using namespace tui;
using ui_test::draw;
using ui_test::render_inside;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TEST(NetworkPanel, ShowsRatesTotalsAndInterfaces) {
    struct Case {
        const char* name;
        double rx, tx;
        std::vector<std::string> ifaces;
        std::vector<std::string> rows;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Rates are cut to whole bytes and then formatted: 1536.9 becomes 1536, or 1.5KiB. Negative
    // and NaN rates give 0B. The first interface is named and the others are counted, so five give
    // "eth0 (+4)".
    const std::vector<Case> cases = {
        {"before the second refresh", 0, 0, {}, {"RX 0B/s  TX 0B/s", "tot 3.0KiB/512B", "if -"}},
        {"rates truncate", 1536.9, 312, {"lo"}, {"RX 1.5KiB/s  TX 312B/s", "tot 3.0KiB/512B", "if lo"}},
        {"bad rates read zero", -5, nan, {"eth0", "lo", "wlan0", "docker0", "veth1"},
         {"RX 0B/s  TX 0B/s", "tot 3.0KiB/512B", "if eth0 (+4)"}},
    };
    for (const auto& c : cases) {
        AppState s;
        s.rx_rate = c.rx;
        s.tx_rate = c.tx;
        s.snapshot.net_rx_total = 3072;
        s.snapshot.net_tx_total = 512;
        s.snapshot.net_ifaces = c.ifaces;
        // The title sits in the border, which render_inside removes, so the panel is drawn once
        // more for it.
        auto buf = draw(34, 6, [&](Buffer& b, Rect r) { draw_network_panel(b, r, s); });
        EXPECT_THAT(buf.row_text(0), ::testing::StartsWith("┌Net─")) << c.name;
        auto rows = render_inside(34, 6, [&](Buffer& b, Rect r) { draw_network_panel(b, r, s); });
        rows.pop_back();  // the fourth inner row stays empty
        EXPECT_THAT(rows, ElementsAreArray(c.rows)) << c.name;
    }
}

TEST(NetworkPanel, AWrappedFirstLinePushesTheRestDown) {
    AppState s;
    s.rx_rate = 1536;
    s.tx_rate = 2048;
    s.snapshot.net_ifaces = {"eth0"};
    // Twelve inner columns cannot hold the 24 characters of both rates. The line breaks between RX
    // and TX, and the two blanks there vanish. With three inner rows the totals still fit, but the
    // interface line is lost.
    auto rows = render_inside(14, 5, [&](Buffer& b, Rect r) { draw_network_panel(b, r, s); });
    EXPECT_THAT(rows, ElementsAre("RX 1.5KiB/s", "TX 2.0KiB/s", "tot 0B/0B"));
}

namespace {

// Passing {} for a reading means the GPU does not report it, which differs from a reading of 0.
GpuInfo gpu(std::string vendor, std::string name, std::optional<float> util, std::optional<uint64_t> used,
            std::optional<uint64_t> total, std::optional<float> temp) {
    return GpuInfo{std::move(vendor), std::move(name), util, used, total, temp};
}

constexpr uint64_t GIB = 1ull << 30;

}  // namespace

TEST(GpuPanel, OneLinePerGpuForAtMostTwo) {
    struct Case {
        const char* name;
        std::vector<GpuInfo> gpus;
        std::vector<std::string> rows;
    };
    // Memory needs both numbers: used without total, or total without used, gives "m:-". Ties go
    // to even, so 37.5 shows 38, 36.5 shows 36 and 44.5 shows 44. In the wrapping case vendor and
    // name are first cut to 4 and 10 cells; the line up to "u:37%" is then 21 characters, and the
    // memory part would make it 37, over the 32 available.
    const std::vector<Case> cases = {
        {"none", {}, {"No GPU detected", "", ""}},
        {"no readings", {gpu("AMD", "Radeon", {}, {}, {}, {})}, {"AMD Radeon u:- m:- t:-", "", ""}},
        {"halves to even",
         {gpu("AMD", "R1", 37.5f, {}, {}, 44.5f), gpu("AMD", "R2", 36.5f, 5, {}, {})},
         {"AMD R1 u:38% m:- t:44C", "AMD R2 u:36% m:- t:-", ""}},
        {"three GPUs show two",
         {gpu("AMD", "A", 1, 1024, 2048, 30), gpu("AMD", "B", 2, {}, 2048, 31), gpu("AMD", "C", 3, 1, 2, 32)},
         {"AMD A u:1% m:1.0KiB/2.0KiB t:30C", "AMD B u:2% m:- t:31C", ""}},
        // 36 characters: wraps in the 32 inner columns; with two such GPUs the last row is cut.
        {"long lines wrap",
         {gpu("NVIDIA", "Graphics Adapter X", 37, GIB * 6 / 5, 8 * GIB, 45),
          gpu("NVIDIA", "Graphics Adapter Y", 99, 8 * GIB, 8 * GIB, 80)},
         {"NVI~ Graphics ~ u:37%", "m:1.2GiB/8.0GiB t:45C", "NVI~ Graphics ~ u:99%"}},
    };
    for (const auto& c : cases) {
        auto buf = draw(34, 5, [&](Buffer& b, Rect r) { draw_gpu_panel(b, r, c.gpus); });
        EXPECT_THAT(buf.row_text(0), ::testing::StartsWith("┌GPU─")) << c.name;
        auto rows = render_inside(34, 5, [&](Buffer& b, Rect r) { draw_gpu_panel(b, r, c.gpus); });
        // Three inner rows are expected in each case, blank ones included, so leftover text below
        // the last GPU would fail the test.
        EXPECT_THAT(rows, ElementsAreArray(c.rows)) << c.name;
    }
}
