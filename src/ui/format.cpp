/*
 * Turns raw metrics into short text and bounded numbers for the panels. The numeric helpers accept
 * out-of-range input and clamp it, so callers can pass collected values straight on to a gauge, a
 * bar or format_bytes.
 */
#include "ui/format.hpp"
#include "ui/layout.hpp"

#include <fmt/format.h>

#include <cmath>

namespace ui {

std::string format_bytes(uint64_t n) {
    if (n < 1024) return fmt::format("{}B", n);
    static constexpr const char* UNITS[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(n) * (1.0 / 1024.0);
    std::size_t unit = 1;
    // Stops at TiB, so larger values just grow in that unit. 1536 gives "1.5KiB" without entering
    // the loop.
    while (value >= 1024.0 && unit < 4) {
        value *= 1.0 / 1024.0;
        ++unit;
    }
    return fmt::format("{:.1f}{}", value, UNITS[unit]);
}

std::string format_uptime(uint64_t secs) {
    uint64_t days = secs / 86400;
    uint64_t hours = (secs % 86400) / 3600;
    uint64_t minutes = (secs % 3600) / 60;
    uint64_t seconds = secs % 60;
    // Days appear only from 86400 seconds on: 90061 gives "1d 01:01:01".
    if (secs > 86399) return fmt::format("{}d {:02}:{:02}:{:02}", days, hours, minutes, seconds);
    return fmt::format("{:02}:{:02}:{:02}", hours, minutes, seconds);
}

std::string truncate_text(std::string_view text, std::size_t n) {
    // Count code points: every byte that does not continue a sequence starts one.
    std::size_t count = 0;
    std::size_t cut = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // Remembers where the n-th character starts, leaving room for the "~": "abcdef" with n = 4
        // cuts at byte 3 and gives "abc~".
        if (count + 1 == n) cut = i;
        ++count;
    }
    if (count <= n) return std::string(text);
    std::string out(text.substr(0, n == 0 ? 0 : cut));
    if (n > 0) out += '~';
    return out;
}

double usage_percent(uint64_t used, uint64_t total) {
    if (total == 0) return 0.0;
    double p = static_cast<double>(used) / static_cast<double>(total) * 100.0;
    if (p < 0.0) return 0.0;
    if (p > 100.0) return 100.0;
    return p;
}

uint16_t gauge_percent(double p) {
    // Written as a negation so that NaN also gives 0; converting NaN to an integer is undefined.
    if (!(p > 0.0)) return 0;
    if (p >= 65535.0) return 65535;
    return static_cast<uint16_t>(p);
}

std::string core_bar(float usage) {
    float u = usage;
    if (!(u > 0.0f)) u = 0.0f;
    if (u > 100.0f) u = 100.0f;
    // Rounded to the nearest cell: 45 % of 6 cells is 2.7, so 3 are filled.
    auto filled = static_cast<int>(std::round(u / 100.0f * static_cast<float>(CORE_BAR_CELLS)));
    std::string bar;
    bar.reserve(std::size_t{3} * CORE_BAR_CELLS);  // three bytes of UTF-8 a cell
    for (int i = 0; i < CORE_BAR_CELLS; ++i) bar += i < filled ? "\u2588" : "\u2591";
    return bar;
}

uint64_t rate_to_bytes(double rate) {
    if (!(rate > 0.0)) return 0;
    // The bound is 2^64, the first double that no longer fits.
    if (rate >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(rate);
}

}  // namespace ui
