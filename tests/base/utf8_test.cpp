/*
 * Checks UTF-8 repair, validation, decoding and encoding against tables of byte strings with
 * expected results. The first test pins the MaximalRun output and ties it to the validity check.
 * The other two run each row under both repair rules, once over whole strings and once for a
 * single decoding step.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/utf8.hpp"

namespace {

using base::Utf8Repair;

TEST(Utf8, InvalidSequencesBecomeReplacementCharacters) {
    // Even MaximalRun gives one replacement per byte where no longer prefix could begin a valid
    // sequence: C0 never starts one, and ED must be followed by 80 to 9F, so ED A0 80 yields
    // three. E2 82 could still have been completed, so it yields one.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},       // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xE2\x82", "\xEF\xBF\xBD"},                   // truncated: one replacement
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::sanitize_utf8(c.in, Utf8Repair::MaximalRun), c.out) << c.in;
        // Validity must agree with repair: a string is valid exactly when sanitizing leaves it
        // unchanged.
        EXPECT_EQ(base::is_valid_utf8(c.in), c.in == c.out) << c.in;
    }
}

// The two rules differ only in how much of an ill-formed run one U+FFFD stands for.
TEST(Utf8, EachByteOrMaximalRun) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string in, each_byte, maximal_run;
    } cases[] = {
        {"ok \xE2\x82\xAC", "ok \xE2\x82\xAC", "ok \xE2\x82\xAC"},
        {"\xE2\x82", R + R, R},                               // truncated at the end
        {"\xE2\x82" "x", R + R + "x", R + "x"},               // cut short by an ASCII byte
        {"\xF0\x9F\x98", R + R + R, R},
        {"\xF4\x90\x80\x80", R + R + R + R, R + R + R + R},   // above U+10FFFF: no valid prefix
        {"\x80\xBF", R + R, R + R},                           // lone continuation bytes
        {R, R, R},                                            // a real U+FFFD stays as it is
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::sanitize_utf8(c.in, Utf8Repair::EachByte), c.each_byte) << c.in;
        EXPECT_EQ(base::sanitize_utf8(c.in, Utf8Repair::MaximalRun), c.maximal_run) << c.in;
        // Starts non-empty so that a call which appended instead of replacing would fail.
        std::string reused = "left over from before";
        base::sanitize_utf8_into(reused, c.in, Utf8Repair::MaximalRun);
        EXPECT_EQ(reused, c.maximal_run) << c.in;
    }
}

TEST(Utf8, NextCodePointAndBack) {
    struct Case {
        std::string in;
        char32_t cp;
        std::size_t each_byte, maximal_run;  // bytes taken under each rule
    } cases[] = {
        {"A", U'A', 1, 1},
        {"\xC3\xA9!", U'\u00E9', 2, 2},
        {"\xE2\x82\xAC", U'\u20AC', 3, 3},
        {"\xF0\x9F\x98\x80", U'\U0001F600', 4, 4},
        {"\xE2\x82", 0xFFFD, 1, 2},
        {"\xC0\xAF", 0xFFFD, 1, 1},
        {"\xFF", 0xFFFD, 1, 1},
    };
    for (const auto& c : cases) {
        std::size_t used = 0;
        EXPECT_EQ(base::next_code_point(c.in, used, Utf8Repair::EachByte), c.cp) << c.in;
        EXPECT_EQ(used, c.each_byte) << c.in;
        // The count is set afresh, not added to: for E2 82 it goes from 1 to 2, where adding would
        // give 3.
        EXPECT_EQ(base::next_code_point(c.in, used, Utf8Repair::MaximalRun), c.cp) << c.in;
        EXPECT_EQ(used, c.maximal_run) << c.in;
        // Rows expecting U+FFFD are ill-formed, so encoding the result would not give back the
        // input bytes.
        if (c.cp != 0xFFFD) {
            std::string back;
            base::append_utf8(back, c.cp);
            EXPECT_EQ(back, c.in.substr(0, c.each_byte));
        }
    }
}

}  // namespace
