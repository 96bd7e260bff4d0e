// Text into cells: whatever bytes reach Buffer::set_string, no cell may carry a control
// character or broken UTF-8 to the terminal, and wide characters keep their continuation cell.
#include <string>

#include "base/utf8.hpp"
#include "harness.hpp"
#include "tui/buffer.hpp"

using namespace tui;

namespace {

// First code point of a valid UTF-8 symbol.
char32_t first_code_point(std::string_view s) {
    size_t used = 0;
    return base::next_code_point(s, used, base::Utf8Repair::EachByte);
}

void check_cells(const Buffer& b) {
    Rect a = b.area();
    for (uint16_t y = a.y; y < a.bottom(); ++y) {
        for (uint16_t x = a.x; x < a.right(); ++x) {
            const Cell& c = b.at(x, y);
            std::string_view sym = c.symbol();
            FUZZ_CHECK(c.len <= Cell::CAPACITY);
            FUZZ_CHECK(c.width <= 2);
            FUZZ_CHECK(fuzz_valid_utf8(sym));
            for (unsigned char ch : sym) FUZZ_CHECK(ch >= 0x20 && ch != 0x7F);
            // C1 controls are U+0080..U+009F, encoded C2 80..C2 9F.
            for (size_t i = 0; i + 1 < sym.size(); ++i) {
                FUZZ_CHECK(!(static_cast<unsigned char>(sym[i]) == 0xC2 && static_cast<unsigned char>(sym[i + 1]) <= 0x9F));
            }
            if (c.width == 0) {
                FUZZ_CHECK(sym.empty());
                FUZZ_CHECK(x > a.x && b.at(x - 1, y).width == 2);
            } else {
                FUZZ_CHECK(!sym.empty());
                // A cell starts with a character that takes room, never with a lone mark.
                FUZZ_CHECK(char_width(first_code_point(sym)) == c.width);
            }
            if (c.width == 2) FUZZ_CHECK(x + 1 < a.right() && b.at(x + 1, y).width == 0);
        }
    }
}

Style take_style(FuzzInput& in) {
    uint8_t bits = in.byte();
    Style s;
    if (bits & 1) {
        uint8_t c = in.byte() % 17;
        s.fg = c == 16 ? Color::Default : static_cast<Color>(c);
    }
    if (bits & 2) s.bg = static_cast<Color>(in.byte() % 16);
    s.add = in.byte() & 0x1F;
    s.sub = in.byte() & 0x1F;
    return s;
}

}  // namespace

void fuzz_utf8(const uint8_t* data, size_t size) {
    FuzzInput in{data, size};
    Rect area{static_cast<uint16_t>(in.byte() % 8), static_cast<uint16_t>(in.byte() % 4),
              static_cast<uint16_t>(1 + in.byte() % 40), static_cast<uint16_t>(1 + in.byte() % 4)};
    Buffer b(area);
    while (!in.empty()) {
        uint8_t op = in.byte();
        // Positions may fall outside the area: the buffer must ignore them.
        auto x = static_cast<uint16_t>(area.x + in.byte() % (area.width + 3) - 1);
        auto y = static_cast<uint16_t>(area.y + in.byte() % (area.height + 2));
        Style style = take_style(in);
        uint8_t mw = in.byte();
        uint16_t max_width = mw == 0xFF ? uint16_t(0xFFFF) : mw % 48;
        std::string_view text = in.take(in.byte() % 96);

        // The helpers the buffer shares with the widgets.
        std::string clean = base::sanitize_utf8(text, base::Utf8Repair::EachByte);
        FUZZ_CHECK(fuzz_valid_utf8(clean));
        FUZZ_CHECK(base::sanitize_utf8(clean, base::Utf8Repair::EachByte) == clean);
        if (fuzz_valid_utf8(text)) FUZZ_CHECK(clean == text);
        for (size_t pos = 0; pos < text.size();) {
            size_t used = 0;
            char32_t cp = base::next_code_point(text.substr(pos), used, base::Utf8Repair::EachByte);
            FUZZ_CHECK(used >= 1 && used <= 4 && pos + used <= text.size());
            FUZZ_CHECK(cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF));
            pos += used;
        }

        if (op & 1) {
            b.set_symbol(x, y, text, style);
        } else {
            bool inside = x >= area.x && x < area.right() && y >= area.y && y < area.bottom();
            uint16_t end = b.set_string(x, y, text, style, max_width);
            if (!inside) {
                FUZZ_CHECK(end == x);
            } else {
                size_t drawn = size_t(end) - x;
                FUZZ_CHECK(end >= x && end <= area.right() && drawn <= max_width);
                // What fits is drawn whole, so layout code can trust display_width.
                size_t want = display_width(text);
                if (x + want <= area.right() && want <= max_width) FUZZ_CHECK(drawn == want);
            }
        }
        if (op & 2) b.set_style(Rect{x, y, static_cast<uint16_t>(in.byte() % 50), static_cast<uint16_t>(in.byte() % 5)}, style);
        check_cells(b);
        for (const auto& line : b.lines()) FUZZ_CHECK(fuzz_valid_utf8(line));
    }
}
