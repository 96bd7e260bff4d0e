#include "sys/text.hpp"

#include <charconv>
#include <cmath>

#include "base/number.hpp"

namespace sys {

namespace {

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

template <class T>
std::optional<T> parse_finite(std::string_view text) {
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // Not a finite number is no reading: "u:nan%" or "t:-infC" on the screen would be garbage.
    if (iequals_ascii(s, "inf") || iequals_ascii(s, "infinity") || iequals_ascii(s, "nan")) return std::nullopt;

    // digits [. digits] [(e|E) [sign] digits], with at least one mantissa digit.
    std::size_t i = 0, int_digits = 0, frac_digits = 0;
    long lead = 0;  // decimal exponent of the first non-zero mantissa digit, before the exponent part
    bool nonzero = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (!nonzero && s[i] != '0') nonzero = true, lead = -static_cast<long>(i);
        ++i, ++int_digits;
    }
    if (nonzero) lead += static_cast<long>(int_digits) - 1;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            if (!nonzero && s[i] != '0') nonzero = true, lead = -static_cast<long>(frac_digits) - 1;
            ++i, ++frac_digits;
        }
    }
    if (int_digits + frac_digits == 0) return std::nullopt;
    long exponent = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
        std::size_t exp_start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            if (exponent < 1'000'000) exponent = exponent * 10 + (s[i] - '0');
            ++i;
        }
        if (i == exp_start) return std::nullopt;
        if (exp_negative) exponent = -exponent;
    }
    if (i != s.size()) return std::nullopt;

    // from_chars is locale-free and rounds correctly; the sign was taken off above.
    T value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Too small rounds to zero, as a float literal would; too large has no finite value.
        if (lead + exponent >= 0) return std::nullopt;
        value = 0;
    } else if (ec != std::errc{} || end != s.data() + s.size()) {
        return std::nullopt;
    }
    if (!std::isfinite(value)) return std::nullopt;
    return negative ? -value : value;
}

template std::optional<float> parse_finite<float>(std::string_view);
template std::optional<double> parse_finite<double>(std::string_view);

std::optional<float> parse_opt_f32(std::string_view text) {
    if (iequals_ascii(text, "n/a")) return std::nullopt;
    return parse_finite<float>(text);
}

std::optional<uint64_t> parse_opt_u64(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    return base::parse_u64(text);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) { return iequals_ascii(a, b); }

std::string_view trim(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace sys
