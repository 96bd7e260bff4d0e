/*
 * Checks the terminal bytes diff_into writes to turn one Buffer into another. Small changes are
 * compared byte for byte, so those cases pin the exact choice of cursor moves and attribute codes.
 * Where whole rows move, the bytes are replayed on the emulated Screen, which must end up matching
 * the wanted buffer, and are then searched for a line insert or delete. In both styles the output
 * only makes sense on a terminal that already shows the previous buffer.
 */
#include "tui/diff.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "vt_screen.hpp"

using namespace tui;
using tui_test::compare;
using tui_test::Screen;

namespace {

// Starts from an empty string, so the result holds the bytes of this one comparison and nothing
// else.
std::string diff(const Buffer& prev, const Buffer& next) {
    std::string out;
    diff_into(prev, next, out);
    return out;
}

}  // namespace

// Buffer positions are zero-based with the column first, cursor addresses one-based with the row
// first: text at (3, 2) is reached by \x1b[3;4H. After "a" in column 0 the cursor stands in column
// 1, so "b" in column 11 is ten columns on, and \x1b[10C costs five bytes against ten blanks.
TEST(DiffInto, WritesOnlyWhatChangedWithFewMovesAndAttributes) {
    struct Case {
        const char* name;
        void (*before)(Buffer&);
        void (*after)(Buffer&);
        std::string want;
    };
    // Static, so that the lambdas can use them without a capture; a lambda with a capture would
    // not convert to the plain function pointers in Case.
    static const Style s_red{.fg = Color::Red}, s_bold_red{.fg = Color::Red, .add = BOLD};
    const Case cases[] = {
        {"adjacent cells, one move", [](Buffer&) {}, [](Buffer& b) { b.set_string(3, 2, "abc", Style{}); },
         "\x1b[3;4Habc"},
        {"home needs no coordinates", [](Buffer&) {}, [](Buffer& b) { b.set_string(0, 0, "x", Style{}); },
         "\x1b[Hx"},
        {"short gap rewritten rather than skipped", [](Buffer& b) { b.set_string(0, 1, "a-c", Style{}); },
         [](Buffer& b) { b.set_string(0, 1, "A-C", Style{}); }, "\x1b[2;1HA-C"},
        {"long gap skipped forward", [](Buffer&) {},
         [](Buffer& b) { b.set_string(0, 0, "a", Style{}), b.set_string(11, 0, "b", Style{}); },
         "\x1b[Ha\x1b[10Cb"},
        {"next row's start by CR LF", [](Buffer&) {},
         [](Buffer& b) { b.set_string(0, 0, "a", Style{}), b.set_string(0, 1, "b", Style{}); }, "\x1b[Ha\r\nb"},
        {"four unchanged blanks are cheaper to rewrite than to skip", [](Buffer&) {},
         [](Buffer& b) { b.set_string(0, 0, "a", Style{}), b.set_string(5, 0, "b", Style{}); }, "\x1b[Ha    b"},
        {"one SGR for a run of the same style", [](Buffer&) {},
         [](Buffer& b) { b.set_string(0, 0, "ab", s_bold_red); }, "\x1b[H\x1b[1;38;5;1mab\x1b[0m"},
        {"removing an attribute resets and re-applies", [](Buffer&) {},
         [](Buffer& b) { b.set_string(0, 0, "a", s_bold_red), b.set_string(1, 0, "b", s_red); },
         "\x1b[H\x1b[1;38;5;1ma\x1b[0;38;5;1mb\x1b[0m"},
        {"back to the default colour", [](Buffer&) {},
         [](Buffer& b) {
             // The second cell keeps the blue background and has the default foreground, so
             // \x1b[39m alone is enough between the two, with no full reset.
             b.set_string(0, 0, "a", Style{.fg = Color::White, .bg = Color::Blue});
             b.set_string(1, 0, "b", Style{.bg = Color::Blue});
         },
         "\x1b[H\x1b[38;5;15;48;5;4ma\x1b[39mb\x1b[0m"},
        {"a wide character moves the cursor two columns", [](Buffer&) {},
         [](Buffer& b) { b.set_string(0, 0, "日x", Style{}); }, "\x1b[H日x"},
        {"from the last column to the next row", [](Buffer&) {},
         [](Buffer& b) {
             // CR LF reaches only column 0 of the next row, which suits "b"; "c" sits in column
             // 10, so it needs a full address.
             b.set_string(11, 0, "a", Style{}), b.set_string(0, 1, "b", Style{}), b.set_string(10, 2, "c", Style{});
         },
         "\x1b[1;12Ha\r\nb\x1b[3;11Hc"},
        {"every attribute", [](Buffer&) {},
         [](Buffer& b) { b.set_string(0, 0, "a", Style{.add = BOLD | DIM | ITALIC | UNDERLINED | REVERSED}); },
         "\x1b[H\x1b[1;2;3;4;7ma\x1b[0m"},
    };
    // Copying prev before the edit means the two buffers differ only by what the after step draws.
    for (const auto& c : cases) {
        Buffer prev(Rect{0, 0, 12, 4});
        c.before(prev);
        Buffer next = prev;
        c.after(next);
        EXPECT_EQ(diff(prev, next), c.want) << c.name;
    }
}

// Equal buffers must give an empty string, without even a cursor move or a closing reset.
TEST(DiffInto, UnchangedFrameAndContinuationOnlyChangesWriteNothing) {
    Buffer prev(Rect{0, 0, 10, 3});
    prev.set_string(0, 0, "日本 text", Style{.fg = Color::Green});
    Buffer next = prev;
    EXPECT_EQ(diff(prev, next), "");
    // The second half of a wide character shows its head's attributes: nothing to send.
    next.at(1, 0).bg = Color::Red;
    EXPECT_EQ(diff(prev, next), "");
}

// A list drawn inside a box, one line per item, with a marker column that stays put.
Buffer boxed_list(const std::vector<int>& items, uint16_t width, uint16_t height) {
    // Item i goes on row i + 1, under the header, and the loop stops at the bottom edge. Rows
    // differ only in the item number, so a moved item gives a row identical to its old one, which
    // is what makes a shift possible.
    Buffer b(Rect{0, 0, width, height});
    b.set_string(0, 0, "header that never moves", Style{.fg = Color::Cyan});
    for (std::size_t i = 0; i < items.size() && i + 1 < height; ++i) {
        const auto y = static_cast<uint16_t>(i + 1);
        b.set_string(0, y, "│", Style{});
        b.set_string(1, y, "item " + std::to_string(items[i]) + " with a long line of text", Style{});
        b.set_string(static_cast<uint16_t>(width - 1), y, "│", Style{});
    }
    return b;
}

// Inserting before index 2 pushes item 102 from row 3 to row 4 and the rest along with it, which
// one L does; erasing index 2 pulls the rows up with one M. A count appears only above one, hence
// "3L".
TEST(DiffInto, MovedBandsOfRowsAreShiftedNotRewritten) {
    struct Case {
        const char* name;
        std::vector<int> before, after;
        const char* shift;  // the line operation expected, or null for none
    };
    // The numbers 100 to 129 are all different, so no two rows can be taken for each other.
    std::vector<int> items(30);
    for (int i = 0; i < 30; ++i) items[i] = 100 + i;
    // Edits a fresh copy on each call, so no case sees another's changes.
    auto with = [&](auto edit) {
        std::vector<int> v = items;
        edit(v);
        return v;
    };
    const Case cases[] = {
        {"one item inserted near the top", items, with([](auto& v) { v.insert(v.begin() + 2, 7); v.pop_back(); }), "L"},
        {"one item removed near the top", items, with([](auto& v) { v.erase(v.begin() + 2); v.push_back(999); }), "M"},
        {"three items inserted at the top", items, with([](auto& v) { v.insert(v.begin(), {1, 2, 3}); v.resize(30); }), "3L"},
        {"the last row of the screen in the band", items, with([](auto& v) { v.erase(v.begin() + 20); }), "M"},
        {"two rows swapped: nothing to shift", items, with([](auto& v) { std::swap(v[4], v[5]); }), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer prev = boxed_list(c.before, 60, 32), next = boxed_list(c.after, 60, 32);
        std::string bytes = diff(prev, next);
        Screen screen(60, 32);
        std::string first;
        // The screen must show prev before the bytes under test arrive, so prev is first painted
        // in full as a diff from a blank buffer of the same size.
        diff_into(Buffer(prev.area()), prev, first);
        screen.feed(first);
        screen.feed(bytes);
        EXPECT_EQ(compare(screen, next), "");
        std::smatch op;
        const bool found = std::regex_search(bytes, op, std::regex("\x1b\\[([0-9]*[LM])"));
        if (c.shift) {
            ASSERT_TRUE(found) << bytes;
            EXPECT_EQ(op[1].str(), c.shift);
            // Three new rows of 31 text columns each, with their borders, still fit in this limit.
            EXPECT_LT(bytes.size(), 200u) << "the band was written again";
        } else {
            // Items 104 and 105 differ in one digit, so swapping them changes a single cell in
            // each row.
            EXPECT_FALSE(found) << bytes;
        }
    }
}
