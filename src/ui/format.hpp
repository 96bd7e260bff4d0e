#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace ui {

std::string format_bytes(uint64_t n);
std::string format_uptime(uint64_t secs);
// At most n characters (code points); a longer text keeps n - 1 and ends in "~".
std::string truncate_text(std::string_view text, std::size_t n);
double usage_percent(uint64_t used, uint64_t total);
uint16_t gauge_percent(double p);
std::string core_bar(float usage);
// A byte rate as a whole byte count: truncated, negative or NaN to 0, saturating.
uint64_t rate_to_bytes(double rate);

}  // namespace ui
