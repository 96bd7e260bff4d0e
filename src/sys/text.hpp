#pragma once
// Small text helpers for reading the machine: UTF-8 repair and hand-rolled number parsing.
// Kept free of iostreams and locales so the task reader stays cheap.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sys {

inline constexpr std::string_view REPLACEMENT_CHAR = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at the front of `s` (non-empty), its code point in
// `cp`; or 0, with `bad` the length of the maximal ill-formed prefix that one U+FFFD replaces.
std::size_t decode_utf8(std::string_view s, char32_t& cp, std::size_t& bad);
bool is_valid_utf8(std::string_view text);
// Replaces every maximal invalid sequence with U+FFFD. Writes into `out` so a caller can reuse
// its storage; plain ASCII costs one scan and one copy.
void sanitize_utf8_into(std::string& out, std::string_view text);
std::string sanitize_utf8(std::string_view text);

// Decimal digits at the front of `text`, consumed; nullopt (and `text` untouched) when there are
// none or the value does not fit.
std::optional<uint64_t> take_u64(std::string_view& text);
// The whole of `text` as a decimal number.
std::optional<uint64_t> parse_u64(std::string_view text);
std::optional<double> parse_f64(std::string_view text);

std::string_view trim(std::string_view text);

// The first line of `text` (without its line feed), consumed from `text`.
std::string_view take_line(std::string_view& text);

}  // namespace sys
