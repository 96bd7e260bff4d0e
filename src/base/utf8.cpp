/*
 * Checks, encodes and repairs UTF-8 text. Validation and repair walk the text the same way, moving
 * on by the length decode_utf8 returns. A length of 0 ends validation, while repair writes U+FFFD
 * and carries on behind the bad bytes.
 */
#include "base/utf8.hpp"

namespace base {
namespace {

bool all_ascii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0, bad = 0;
    char32_t cp;
    while (pos < text.size()) {
        std::size_t n = decode_utf8(text.substr(pos), cp, bad);
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void sanitize_utf8_into(std::string& out, std::string_view text, Utf8Repair repair) {
    if (all_ascii(text)) {
        out.assign(text);
        return;
    }
    // `text` must not view the storage of `out`, which is emptied here and overwritten while
    // `text` is still being read.
    out.clear();
    out.reserve(text.size());
    std::size_t pos = 0, bad = 0;
    char32_t cp;
    while (pos < text.size()) {
        std::size_t n = decode_utf8(text.substr(pos), cp, bad);
        if (n == 0) {
            out.append(REPLACEMENT_CHAR);
            // For the bytes E2 82 followed by 'A', `bad` is 2: MaximalRun skips both and writes
            // one U+FFFD, while EachByte moves one byte, finds 82 ill-formed too and writes a
            // second.
            pos += repair == Utf8Repair::EachByte ? 1 : bad;
        } else {
            out.append(text.substr(pos, n));
            pos += n;
        }
    }
}

std::string sanitize_utf8(std::string_view text, Utf8Repair repair) {
    std::string out;
    sanitize_utf8_into(out, text, repair);
    return out;
}

}  // namespace base
