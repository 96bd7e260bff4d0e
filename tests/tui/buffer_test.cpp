#include "tui/buffer.hpp"

#include <gtest/gtest.h>

using namespace tui;

TEST(Buffer, WritesTextAndCutsAtTheLimit) {
    Buffer b(Rect{0, 0, 8, 1});
    EXPECT_EQ(b.set_string(1, 0, "abcdef", Style{}, 3), 4);
    EXPECT_EQ(b.row_text(0), " abc    ");
}

TEST(Buffer, ReplacesControlsAndInvalidUtf8) {
    struct Case { std::string in; std::string out; };
    const Case cases[] = {
        {"a\x1b]2;x\x07z", "a\xEF\xBF\xBD]2;x\xEF\xBF\xBDz"},
        {"\x9b" "1J", "\xEF\xBF\xBD" "1J"},
        {"\xC2\x9b" "1J", "\xEF\xBF\xBD" "1J"},     // C1 as a code point
        {"x\x7f\b\r", "x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xE4\xB8", "\xEF\xBF\xBD\xEF\xBF\xBD"},    // truncated sequence
    };
    for (const auto& c : cases) {
        Buffer b(Rect{0, 0, 12, 1});
        b.set_string(0, 0, c.in, Style{});
        std::string row = b.row_text(0);
        EXPECT_EQ(row.substr(0, c.out.size()), c.out) << c.in;
        for (const Cell& cell : b.cells())
            for (char ch : cell.symbol()) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f);
    }
}

TEST(Buffer, WideCharactersTakeTwoCellsAndNeverStraddleTheEdge) {
    Buffer b(Rect{0, 0, 5, 1});
    EXPECT_EQ(b.set_string(0, 0, "日本語", Style{}), 4);
    EXPECT_EQ(b.row_text(0), "日本 ");
    EXPECT_TRUE(b.at(1, 0).is_continuation());
    // Overwriting the tail of a wide character blanks its head.
    b.set_string(1, 0, "x", Style{});
    EXPECT_EQ(b.row_text(0), " x本 ");
}

TEST(Buffer, CombiningMarksJoinThePreviousCell) {
    Buffer b(Rect{0, 0, 4, 1});
    EXPECT_EQ(b.set_string(0, 0, "e\xCC\x81x", Style{}), 2);
    EXPECT_EQ(b.at(0, 0).symbol(), "e\xCC\x81");
    EXPECT_EQ(b.row_text(0), "e\xCC\x81x  ");
}

TEST(Buffer, WidthsAgreeWithTerminals) {
    // Leading jamo U+1100 is wide; the vowel U+1161 and final U+11A8 join it, as terminals draw them.
    const std::pair<const char*, std::size_t> cases[] = {
        {"abc", 3}, {"日本", 4}, {"e\xCC\x81", 1}, {"\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", 2}, {"\xED\x9E\xB0", 0},
    };
    for (auto [text, width] : cases) EXPECT_EQ(display_width(text), width) << text;
}

TEST(Buffer, StylesLayer) {
    Buffer b(Rect{0, 0, 3, 1});
    b.set_style(Rect{0, 0, 3, 1}, Style{.fg = Color::Cyan, .bg = Color::Black});
    b.set_string(0, 0, "a", Style{.fg = Color::Red, .add = BOLD});
    EXPECT_EQ(b.at(0, 0).fg, Color::Red);
    EXPECT_EQ(b.at(0, 0).bg, Color::Black);
    EXPECT_EQ(b.at(0, 0).mods, BOLD);
    EXPECT_EQ(b.at(1, 0).fg, Color::Cyan);
}

// Layout sizes text with display_width and set_string draws it: they must agree on every text, and
// most of all on ill-formed UTF-8, where the two repair rules differ (one U+FFFD per bad byte, the
// screen's rule, or one per maximal bad run). Text read from the machine arrives repaired by either
// rule, so each case is also drawn after each repair; the columns pin the screen's rule itself.
TEST(Buffer, DisplayWidthIsWhatSetStringAdvances) {
    const std::pair<const char*, std::size_t> cases[] = {
        {"", 0},
        {"plain", 5},
        {"日本", 4},
        {"e\xCC\x81", 1},                    // a combining mark joins its character
        {"\xCC\x81x", 1},                    // a leading one has nothing to join and is dropped
        {"\xE4\xB8", 2},                     // a 3-byte sequence cut short: one run of two bad bytes
        {"a\xF0\x9F\x98" "b", 5},            // a 4-byte one cut short, inside text
        {"\xE4\xB8\xAD\xE4\xB8", 4},         // a wide character, then a cut one
        {"\xC3", 1},                         // cut at the very end
        {"\xE0\x80\xAF", 3},                 // overlong
        {"\xED\xA0\x80", 3},                 // a surrogate
        {"\xF4\x90\x80\x80", 4},             // above U+10FFFF
        {"\x80\xBF", 2},                     // continuation bytes alone
        {"\x1b[1m\x7f", 5},                  // controls are drawn replaced, a column each
        {"\xC2\x9B", 1},                     // C1 as a code point
        {"\xEF\xBF\xBD", 1},                 // U+FFFD itself
        {"\xE1\x84\x80\xE1\x85\xA1", 2},     // a Hangul syllable built from jamo
        {"\xF0\x9F\x98\x80\xCC\x81", 2},     // an emoji with a mark
    };
    for (auto [raw, columns] : cases) {
        EXPECT_EQ(display_width(raw), columns) << raw;
        const std::pair<const char*, std::string> drawn[] = {
            {"as read", raw},
            {"repaired per byte", base::sanitize_utf8(raw, base::Utf8Repair::EachByte)},
            {"repaired per run", base::sanitize_utf8(raw, base::Utf8Repair::MaximalRun)},
        };
        for (const auto& [how, text] : drawn) {
            Buffer b(Rect{0, 0, 40, 1});
            EXPECT_EQ(b.set_string(0, 0, text, Style{}), display_width(text)) << how << ": " << raw;
        }
    }
}
