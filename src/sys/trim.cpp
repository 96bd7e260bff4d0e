#include "sys/trim.hpp"

#include "sys/file.hpp"
#include "sys/text.hpp"

namespace sys {

namespace {

// The White_Space property of Unicode.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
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

std::optional<std::string> read_trimmed(const std::string& path) {
    std::string text;
    if (!read_file(path, text) || !is_valid_utf8(text)) return std::nullopt;
    return std::string(trim_unicode_space(text));
}

}  // namespace sys
