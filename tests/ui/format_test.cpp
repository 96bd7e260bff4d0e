/*
 * Pins the text and number helpers that the panels build on, with tables of inputs and expected
 * results. Most cases sit at an edge: a unit or day boundary, a rounding tie, or a value that is
 * negative, NaN or too large. The last test checks {fmt} itself.
 */
#include "ui/format.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace ui;

// TiB is the largest unit, so 2^50 stays 1024.0TiB.
TEST(Format, Bytes) {
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0B"},
        {1023, "1023B"},
        {1024, "1.0KiB"},
        {1280, "1.2KiB"},  // exactly halfway: to even
        {1536, "1.5KiB"},
        {1048575, "1024.0KiB"},  // unit chosen before rounding
        {1048576, "1.0MiB"},
        {5ULL << 40, "5.0TiB"},
        {1ULL << 50, "1024.0TiB"},
        {UINT64_MAX, "16777216.0TiB"},
    };
    for (auto [n, want] : cases) EXPECT_EQ(format_bytes(n), want) << n;
}

// The day part appears from 86400 seconds on and is not padded.
TEST(Format, Uptime) {
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "00:00:00"}, {59, "00:00:59"}, {3600, "01:00:00"}, {86399, "23:59:59"},
        {86400, "1d 00:00:00"}, {3 * 86400 + 4 * 3600 + 5 * 60 + 6, "3d 04:05:06"},
    };
    for (auto [s, want] : cases) EXPECT_EQ(format_uptime(s), want) << s;
}

// The limit includes the "~": 12 cells hold 11 characters and the mark. "äöüä" is 8 bytes but 4
// characters, so it fits uncut.
TEST(Format, TruncateCountsCharacters) {
    struct Case { const char* text; std::size_t n; const char* want; };
    const Case cases[] = {
        {"Sleep", 6, "Sleep"},
        {"Zombie", 6, "Zombie"},
        {"UninterruptibleDiskSleep", 6, "Unint~"},
        {"/var/lib/docker", 12, "/var/lib/do~"},
        {"äöüäöü", 4, "äöü~"},
        {"äöüä", 4, "äöüä"},
        {"NVIDIA", 4, "NVI~"},
        {"", 4, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(truncate_text(c.text, c.n), c.want) << c.text;
}

// gauge_percent cuts the fraction, so 99.97 does not look full, and holds its result within
// uint16_t: 1e9 gives 65535.
TEST(Format, Percentages) {
    EXPECT_EQ(usage_percent(5, 0), 0.0);
    EXPECT_EQ(usage_percent(300, 200), 100.0);
    EXPECT_DOUBLE_EQ(usage_percent(17, 40), 42.5);
    const std::pair<double, uint16_t> gauges[] = {
        {-3.0, 0}, {0.0, 0}, {42.9, 42}, {99.97, 99}, {100.0, 100}, {1e9, 65535},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (auto [p, want] : gauges) EXPECT_EQ(gauge_percent(p), want) << p;
}

// Six cells, rounded to the nearest: 8% is 0.48 of a cell and shows none, 8.5% is 0.51 and shows
// one.
TEST(Format, CoreBar) {
    const std::pair<float, const char*> cases[] = {
        {-5.0f, "░░░░░░"}, {0.0f, "░░░░░░"}, {8.0f, "░░░░░░"}, {8.5f, "█░░░░░"},
        {25.0f, "██░░░░"}, {50.0f, "███░░░"}, {100.0f, "██████"}, {250.0f, "██████"},
    };
    for (auto [u, want] : cases) EXPECT_EQ(core_bar(u), want) << u;
}

// Converting a NaN, negative or too large double to uint64_t is undefined in C++, so such rates
// must be caught first.
TEST(Format, RatesBecomeWholeBytes) {
    const std::pair<double, uint64_t> cases[] = {
        {1536.9, 1536}, {-4.0, 0}, {std::nan(""), 0}, {1e30, UINT64_MAX}, {0.99, 0},
    };
    for (auto [r, want] : cases) EXPECT_EQ(rate_to_bytes(r), want) << r;
}

// Guards the dependency, not our code: the templates rely on {fmt} rounding this way.
TEST(FmtDependency, FloatsRoundHalfToEvenOnTheExactValue) {
    // 12.25 and 12.75 are exact in binary, so these are true ties.
    EXPECT_EQ(fmt::format("{:.1f}", 12.25), "12.2");
    EXPECT_EQ(fmt::format("{:.1f}", 12.75), "12.8");
    EXPECT_EQ(fmt::format("{:.0f}", 2.5), "2");
    EXPECT_EQ(fmt::format("{:.0f}", 3.5), "4");
}
