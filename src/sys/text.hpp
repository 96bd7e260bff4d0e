#pragma once
// Small text helpers for reading the machine. UTF-8 repair, decimal numbers and line splitting
// live in base/; the names below forward there for the readers that still use them.
// Kept free of iostreams and locales so the task reader stays cheap.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/line.hpp"
#include "base/number.hpp"
#include "base/utf8.hpp"

namespace sys {

// Text read from the machine replaces each maximal ill-formed run with one U+FFFD.
inline constexpr std::string_view REPLACEMENT_CHAR = base::REPLACEMENT_CHAR;

inline std::size_t decode_utf8(std::string_view s, char32_t& cp, std::size_t& bad) {
    return base::decode_utf8(s, cp, bad);
}
inline bool is_valid_utf8(std::string_view text) { return base::is_valid_utf8(text); }
inline void sanitize_utf8_into(std::string& out, std::string_view text) {
    base::sanitize_utf8_into(out, text, base::Utf8Repair::MaximalRun);
}
inline std::string sanitize_utf8(std::string_view text) {
    return base::sanitize_utf8(text, base::Utf8Repair::MaximalRun);
}

inline std::optional<uint64_t> take_u64(std::string_view& text) { return base::take_u64(text); }
inline std::optional<uint64_t> parse_u64(std::string_view text) { return base::parse_u64(text); }
inline std::string_view take_line(std::string_view& text) { return base::take_line(text); }

std::optional<double> parse_f64(std::string_view text);

std::string_view trim(std::string_view text);

}  // namespace sys
