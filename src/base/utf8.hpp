#pragma once
// UTF-8 decoding, encoding and repair. Two rules for what an ill-formed sequence becomes, since
// callers differ: text drawn cell by cell replaces each bad byte, text kept from the outside
// world replaces each maximal ill-formed run (the Unicode recommendation) with one U+FFFD.
#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline constexpr std::string_view REPLACEMENT_CHAR = "\xEF\xBF\xBD";  // U+FFFD
inline constexpr char32_t REPLACEMENT_CODE_POINT = 0xFFFD;

enum class Utf8Repair {
    EachByte,    // one U+FFFD per byte of an ill-formed sequence
    MaximalRun,  // one U+FFFD per maximal ill-formed prefix
};

// Length of the well-formed UTF-8 sequence at the front of `s` (non-empty), its code point in
// `cp`; or 0, with `bad` the length of the maximal ill-formed prefix that one U+FFFD replaces.
inline std::size_t decode_utf8(std::string_view s, char32_t& cp, std::size_t& bad) {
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

// The code point at the front of `s` (non-empty) and the bytes it took in `used`; U+FFFD for an
// ill-formed sequence, which takes one byte or its maximal ill-formed prefix by `repair`.
inline char32_t next_code_point(std::string_view s, std::size_t& used, Utf8Repair repair) {
    char32_t cp;
    std::size_t bad = 1;
    std::size_t n = decode_utf8(s, cp, bad);
    if (n != 0) {
        used = n;
        return cp;
    }
    used = repair == Utf8Repair::EachByte ? 1 : bad;
    return REPLACEMENT_CODE_POINT;
}

bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 form of `cp` (a Unicode scalar value).
void append_utf8(std::string& out, char32_t cp);

// `text` with every ill-formed sequence replaced by `repair`'s rule. Writes into `out` so a caller
// can reuse its storage; plain ASCII costs one scan and one copy.
void sanitize_utf8_into(std::string& out, std::string_view text, Utf8Repair repair);
std::string sanitize_utf8(std::string_view text, Utf8Repair repair);

}  // namespace base
