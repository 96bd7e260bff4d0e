#pragma once
// Small text helpers for reading the machine; UTF-8, decimal numbers and lines are base/'s.
// Kept free of iostreams and locales so the task reader stays cheap.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/utf8.hpp"

namespace sys {

// A finite decimal number, [sign] digits [. digits] [(e|E) [sign] digits], read without the
// locale and rounded correctly; none for anything else, "inf" and "nan" included, and for a value
// too large for T (one too small is 0, as a literal would be).
template <class T>
std::optional<T> parse_finite(std::string_view text);
inline std::optional<double> parse_f64(std::string_view text) { return parse_finite<double>(text); }
// The readings of helper tools and sysfs: "N/A" (any case) is no reading.
std::optional<float> parse_opt_f32(std::string_view text);
// Decimal digits with an optional leading '+', fitting 64 bits.
std::optional<uint64_t> parse_opt_u64(std::string_view text);
// ASCII letters compared without case.
bool equals_ignoring_case(std::string_view a, std::string_view b);

// ASCII white space off both ends.
std::string_view trim(std::string_view text);

// The White_Space property of Unicode.
inline bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Trimming by Unicode's White_Space property, for the texts of sysfs files and helper tools, which
// may pad a name with any kind of space. `s` must be well-formed UTF-8. Inline: the CSV parser
// trims every field with it.
inline std::string_view trim_unicode_space(std::string_view s) {
    char32_t cp;
    std::size_t bad;
    while (!s.empty()) {
        std::size_t n = base::decode_utf8(s, cp, bad);
        if (n == 0 || !is_unicode_space(cp)) break;
        s.remove_prefix(n);
    }
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t n = base::decode_utf8(s.substr(start), cp, bad);
        if (n == 0 || !is_unicode_space(cp)) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

}  // namespace sys
