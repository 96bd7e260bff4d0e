#pragma once
// Decimal numbers read and written by hand: no locale, no allocation, no exceptions.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Decimal digits at the front of `text`, consumed; nullopt (and `text` untouched) when there are
// none or the value does not fit.
inline std::optional<uint64_t> take_u64(std::string_view& text) {
    std::size_t i = 0;
    uint64_t value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        auto digit = static_cast<uint64_t>(text[i] - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
        ++i;
    }
    if (i == 0) return std::nullopt;
    text.remove_prefix(i);
    return value;
}

// The whole of `text` as a decimal number.
inline std::optional<uint64_t> parse_u64(std::string_view text) {
    auto value = take_u64(text);
    if (!value || !text.empty()) return std::nullopt;
    return value;
}

// Room for the digits of any uint64_t.
inline constexpr std::size_t MAX_DECIMAL_DIGITS = 20;

// Writes the decimal digits of `v` at `p` and returns the end; `p` needs MAX_DECIMAL_DIGITS free.
// In the width of the caller's type: 32-bit division is the cheaper on the frame writer's path.
template <std::unsigned_integral T>
inline char* write_decimal(char* p, T v) {
    char digits[MAX_DECIMAL_DIGITS];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) *p++ = digits[--n];
    return p;
}

// Its own loop rather than write_decimal into a buffer and one append: measurably cheaper on the
// frame writer's path, which appends every cursor position and colour.
template <std::unsigned_integral T>
inline void append_decimal(std::string& out, T v) {
    char digits[MAX_DECIMAL_DIGITS];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) out.push_back(digits[--n]);
}

}  // namespace base
