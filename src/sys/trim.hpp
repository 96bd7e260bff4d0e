#pragma once
// Trimming by Unicode's White_Space property, for the texts of sysfs files and helper tools,
// which may pad a name with any kind of space.
#include <optional>
#include <string>
#include <string_view>

#include "sys/text.hpp"

namespace sys {

// The White_Space property of Unicode.
inline bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// `s` must be well-formed UTF-8. Inline: the CSV parser trims every field with it.
inline std::string_view trim_unicode_space(std::string_view s) {
    char32_t cp;
    std::size_t bad;
    while (!s.empty()) {
        std::size_t n = decode_utf8(s, cp, bad);
        if (n == 0 || !is_unicode_space(cp)) break;
        s.remove_prefix(n);
    }
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t n = decode_utf8(s.substr(start), cp, bad);
        if (n == 0 || !is_unicode_space(cp)) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

// The whole file as UTF-8, trimmed; nullopt when it cannot be read or is not valid UTF-8.
std::optional<std::string> read_trimmed(const std::string& path);

}  // namespace sys
