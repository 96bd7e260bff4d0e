#include "sys/text.hpp"

#include <charconv>

namespace sys {

std::size_t decode_utf8(std::string_view s, char32_t& cp, std::size_t& bad) {
    auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        bad = 1;
        return 0;
    }
    std::size_t i = 1;
    for (; i < need && i < s.size(); ++i) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) break;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (i == need) return need;
    bad = i;
    return 0;
}

namespace {


std::size_t valid_sequence(std::string_view s, std::size_t& bad) {
    char32_t cp;
    return decode_utf8(s, cp, bad);
}

bool all_ascii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0, bad = 0;
    while (pos < text.size()) {
        std::size_t n = valid_sequence(text.substr(pos), bad);
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

void sanitize_utf8_into(std::string& out, std::string_view text) {
    if (all_ascii(text)) {
        out.assign(text);
        return;
    }
    out.clear();
    std::size_t pos = 0, bad = 0;
    while (pos < text.size()) {
        std::size_t n = valid_sequence(text.substr(pos), bad);
        if (n == 0) {
            out.append(REPLACEMENT_CHAR);
            pos += bad;
        } else {
            out.append(text.substr(pos, n));
            pos += n;
        }
    }
}

std::string sanitize_utf8(std::string_view text) {
    std::string out;
    sanitize_utf8_into(out, text);
    return out;
}

std::optional<uint64_t> take_u64(std::string_view& text) {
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

std::optional<uint64_t> parse_u64(std::string_view text) {
    auto value = take_u64(text);
    if (!value || !text.empty()) return std::nullopt;
    return value;
}

std::optional<double> parse_f64(std::string_view text) {
    double value = 0.0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string_view take_line(std::string_view& text) {
    auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    return line;
}

std::string_view trim(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace sys
