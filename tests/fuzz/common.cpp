/*
 * Gives the harnesses a reference UTF-8 check and a line splitter, neither of which keeps state or
 * copies the text.
 */
#include "harness.hpp"

// Written apart from the program's own decoders so that it can judge them.
bool fuzz_valid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        unsigned c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Smallest code point that needs each length, indexed by that length. C0 AF decodes to
        // 0x2F, below 0x80, so it is rejected as overlong.
        static constexpr uint32_t MIN[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < MIN[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// The views point into the caller's buffer, which must outlive them. The text "a\n\nb" gives "a",
// an empty line and "b".
std::vector<std::string_view> fuzz_lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto lf = text.find('\n');
        out.push_back(text.substr(0, lf));
        text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    }
    return out;
}
