// Cost of one 200x50 frame: the diff writer alone, and the whole Terminal frame with its write.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "tui/buffer.hpp"
#include "tui/diff.hpp"
#include "tui/terminal.hpp"

using namespace tui;

namespace {

// Draws a made-up monitor screen into Buffers and times the step from one screen to the next. The
// Diff benchmarks hand a previous and a next Buffer to run_diff, which times diff_into alone; the
// Frame benchmarks go through run_frames, where a Terminal draws and writes to a descriptor.
// dashboard builds the input before timing starts and depends only on its arguments, so runs are
// repeatable. Its positions are fixed numbers that assume this screen size.
constexpr Rect SCREEN{0, 0, 200, 50};

// The title goes last because it overwrites part of the top edge; its limit of r.width - 2 leaves
// both corners standing. Width and height must be at least 2, or the subtractions leave the
// rectangle.
void box(Buffer& b, Rect r, std::string_view title, Color colour) {
    const Style st{.fg = colour};
    for (uint16_t x = r.x + 1; x + 1 < r.right(); ++x) {
        b.set_symbol(x, r.y, "─", st);
        b.set_symbol(x, r.bottom() - 1, "─", st);
    }
    for (uint16_t y = r.y + 1; y + 1 < r.bottom(); ++y) {
        b.set_symbol(r.x, y, "│", st);
        b.set_symbol(r.right() - 1, y, "│", st);
    }
    b.set_symbol(r.x, r.y, "┌", st);
    b.set_symbol(r.right() - 1, r.y, "┐", st);
    b.set_symbol(r.x, r.bottom() - 1, "└", st);
    b.set_symbol(r.right() - 1, r.bottom() - 1, "┘", st);
    b.set_string(r.x + 1, r.y, title, Style{}, r.width - 2);
}

// Keep percent within 0 to 100: above that, width - filled wraps in uint16_t. The division rounds
// down, so width 32 at 21% gives 6 filled cells and 26 gray ones, and the three-character label
// starts (32 - 3) / 2 = 14 cells in.
void gauge(Buffer& b, uint16_t x, uint16_t y, uint16_t width, int percent, Color colour) {
    const auto filled = static_cast<uint16_t>(width * percent / 100);
    b.set_style(Rect{x, y, filled, 1}, Style{.fg = Color::Black, .bg = colour});
    b.set_style(Rect{uint16_t(x + filled), y, uint16_t(width - filled), 1}, Style{.bg = Color::DarkGray});
    std::string label = fmt::format("{}%", percent);
    b.set_string(uint16_t(x + (width - label.size()) / 2), y, label, Style{.add = BOLD});
}

// A monitor-like screen; `tick` moves the figures the way one refresh does (about 5% of cells),
// `scroll` moves the process list up by that many rows under its fixed highlight.
Buffer dashboard(int tick, int scroll = 0) {
    Buffer b(SCREEN);
    b.set_string(0, 0,
                 fmt::format("build-host  up 3d 04:{:02}  refresh:1000ms  procs:{}  load:{:.2f}/0.84/0.77", tick % 60,
                             412 + tick % 3, 1.02 + tick * 0.01),
                 Style{.fg = Color::Gray});
    box(b, Rect{0, 1, 166, 10}, "CPU 23.4%", Color::Cyan);
    for (int core = 0; core < 32; ++core) {
        // Four columns 41 cells apart: core 5 lands at x 43, y 3. The label offset of 6 plus a
        // 32-cell gauge takes 38, so neighbours do not touch.
        auto x = static_cast<uint16_t>(2 + (core % 4) * 41);
        auto y = static_cast<uint16_t>(2 + core / 4);
        b.set_string(x, y, fmt::format("cpu{:<2}", core), Style{});
        gauge(b, uint16_t(x + 6), y, 32, (core * 7 + tick * (core % 5 * 3 + 5)) % 100, Color::Green);
    }
    box(b, Rect{0, 11, 83, 8}, "Memory", Color::Magenta);
    gauge(b, 2, 13, 79, 61 + tick % 2, Color::Magenta);
    gauge(b, 2, 15, 79, 3, Color::Yellow);
    box(b, Rect{83, 11, 83, 8}, "Disks", Color::Blue);
    for (uint16_t i = 0; i < 4; ++i) gauge(b, 85, uint16_t(12 + i), 79, 20 + 15 * i + tick % 2, Color::Blue);
    box(b, Rect{0, 19, 166, 30}, "Processes [CPU▼]", Color::Cyan);
    b.set_string(1, 20, "PID      USER        CPU%   MEM%   RSS        STATE  COMMAND",
                 Style{.fg = Color::Yellow, .add = BOLD});
    for (uint16_t shown = 0; shown < 27; ++shown) {
        const int row = shown + scroll;
        const int pid = 1000 + row * 37;
        b.set_string(1, uint16_t(21 + shown),
                     fmt::format("{:<8} {:<11} {:>5.1f}  {:>5.1f}  {:>9}  {:<5}  /usr/bin/worker-{} --serve", pid,
                                 row % 3 ? "www-data" : "root", (row * 13 + tick * (row % 4 + 11)) % 1000 / 10.0,
                                 row * 0.7 + tick * 0.3, 20480 + row * 512 + tick * 131, "S", row),
                     shown == 2 ? Style{.fg = Color::Black, .bg = Color::Cyan} : Style{});
    }
    box(b, Rect{166, 1, 34, 5}, "GPU", Color::Green);
    b.set_string(167, 2, "NVIDIA RTX 4000  util 41%", Style{});
    box(b, Rect{166, 6, 34, 43}, "Network", Color::Green);
    b.set_string(167, 7, fmt::format("RX {:.1f} KiB/s", 120.5 + tick), Style{});
    b.set_string(167, 8, fmt::format("TX {:.1f} KiB/s", 33.1 + tick), Style{});
    b.set_string(0, 49,
                 "q quit | p/space pause | +/- interval | Tab focus | c/m/p sort | r reverse | d details | "
                 "f fs-filter | focus:proc",
                 Style{.fg = Color::DarkGray});
    return b;
}

// Pairs cells by index, so both buffers must have the same size.
std::size_t changed_cells(const Buffer& a, const Buffer& b) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.cells().size(); ++i) n += !(a.cells()[i] == b.cells()[i]);
    return n;
}

void run_diff(benchmark::State& state, const Buffer& prev, const Buffer& next) {
    std::string out;
    // Reserved before timing, and clear() keeps the capacity, so output up to 64 KiB causes no
    // allocation in the loop.
    out.reserve(1 << 16);
    for (auto _ : state) {
        out.clear();
        diff_into(prev, next, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = double(out.size());
    state.counters["changed_cells"] = double(changed_cells(prev, next));
}

void BM_DiffUnchanged(benchmark::State& state) {
    const Buffer a = dashboard(0);
    run_diff(state, a, a);
}

void BM_DiffOneNumber(benchmark::State& state) {
    const Buffer a = dashboard(0);
    Buffer b = a;
    // Replaces "RX 120.5 KiB/s" with text of equal length, so a single digit differs.
    b.set_string(167, 7, "RX 121.5 KiB/s", Style{});
    run_diff(state, a, b);
}

void BM_DiffRefresh(benchmark::State& state) {
    run_diff(state, dashboard(0), dashboard(1));
}

// One row of the sorted list changed places: the rows below it move up as a band.
void BM_DiffListMoved(benchmark::State& state) {
    run_diff(state, dashboard(0), dashboard(0, 1));
}

// Whole frames through a Terminal writing to an in-memory file, rewound every frame.
void run_frames(benchmark::State& state, bool full, bool alternate) {
    const int fd = memfd_create("frames", 0);
    const Buffer frames[2] = {dashboard(0), alternate ? [] {
        Buffer b = dashboard(0);
        b.set_string(167, 7, "RX 121.5 KiB/s", Style{});
        return b;
    }()
                                                      : dashboard(0)};
    off_t bytes = 0;
    {
        // The inner scope destroys the Terminal while fd is still open.
        Terminal term(fd, SCREEN);
        // An untimed first frame showing frames[1], so the loop, which starts with frames[0],
        // meets a change at once when the two differ.
        term.draw([&](Buffer& b) { b = frames[1]; });
        int i = 0;
        for (auto _ : state) {
            if (full) term.invalidate();
            // Starting at offset 0 makes the position after the draw equal the bytes this frame
            // wrote, and stops the file growing with each frame.
            lseek(fd, 0, SEEK_SET);
            term.draw([&](Buffer& b) { b = frames[i]; });
            bytes = lseek(fd, 0, SEEK_CUR);
            i ^= 1;
        }
    }
    ::close(fd);
    state.counters["bytes"] = double(bytes);
}

void BM_FrameUnchanged(benchmark::State& state) { run_frames(state, false, false); }
void BM_FrameOneNumber(benchmark::State& state) { run_frames(state, false, true); }
// Both frames are identical here, so only the invalidate() before each draw sets this apart from
// BM_FrameUnchanged.
void BM_FrameFullRedraw(benchmark::State& state) { run_frames(state, true, false); }

}  // namespace

BENCHMARK(BM_DiffUnchanged);
BENCHMARK(BM_DiffOneNumber);
BENCHMARK(BM_DiffRefresh);
BENCHMARK(BM_DiffListMoved);
BENCHMARK(BM_FrameUnchanged);
BENCHMARK(BM_FrameOneNumber);
BENCHMARK(BM_FrameFullRedraw);
BENCHMARK_MAIN();
