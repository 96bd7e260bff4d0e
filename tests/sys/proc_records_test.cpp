// The parsers of the per-task records under /proc, on tables of texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sys/proc_records.hpp"

namespace {

TEST(ParseStat, CommandEndsAtTheLastParenthesis) {
    // Read by position after the state letter: ppid is the 1st value, utime and stime the 11th and
    // 12th, num_threads the 17th, starttime to rss the 19th to 21st. The -1 and -51 sit in fields
    // where a negative value must not fail the parse.
    const std::string fields = "1 1 1 0 -1 0 0 0 0 0 7 3 0 0 -51 0 4 0 900 123456 78 0 0 0";
    // The name runs to the last ")", so it may hold spaces and parentheses itself. An empty state
    // still takes its place between two spaces; if the spaces were merged, ppid would be taken for
    // the state.
    struct Case {
        std::string line;
        std::string comm;
        char state;
    } cases[] = {
        {"10 (bash) S " + fields, "bash", 'S'},
        {"10 (a) (b c) R " + fields, "a) (b c", 'R'},
        {"10 () Z " + fields, "", 'Z'},
        {"10 (x)  " + fields, "x", 0},  // empty state field
    };
    for (const auto& c : cases) {
        auto s = sys::parse_stat(c.line);
        ASSERT_TRUE(s) << c.line;
        EXPECT_EQ(s->pid, 10u);
        EXPECT_EQ(s->comm, c.comm);
        EXPECT_EQ(s->state, c.state);
        EXPECT_EQ(s->ppid, 1u);
        EXPECT_EQ(s->utime, 7u);
        EXPECT_EQ(s->stime, 3u);
        EXPECT_EQ(s->num_threads, 4u);
        EXPECT_EQ(s->starttime, 900u);
        EXPECT_EQ(s->vsize, 123456u);
        EXPECT_EQ(s->rss, 78u);
    }
    // Refused whole: empty text, no parentheses, no closing one, too few fields, a pid that is no
    // number, a negative utime.
    for (const std::string& bad : std::vector<std::string>{"", "10 bash S 1", "10 (bash S " + fields, "10 (bash) S 1 1 1", "x (a) S " + fields,
                            "10 (bash) S 1 1 1 0 -1 0 0 0 0 0 -7 3 0 0 20 0 4 0 900 1 2 0"}) {
        EXPECT_FALSE(sys::parse_stat(bad)) << bad;
    }
}

TEST(JoinCmdline, NulSeparatedArgumentsJoinedBySpaces) {
    using namespace std::string_view_literals;
    // Trailing NULs are dropped first, then each one left becomes a space: "a\0\0b\0\0\0" shrinks
    // to "a\0\0b" and gives "a  b". The sv suffix keeps the full length, where a plain C string
    // would end at the first NUL.
    struct Case {
        std::string_view text;
        std::optional<std::string> joined;
    } cases[] = {
        {"ls\0-l\0/tmp\0"sv, "ls -l /tmp"},
        {"a\0\0b\0"sv, "a  b"},    // an empty argument keeps its separator
        // A title written over the argument area leaves the rest as NULs: padding, not arguments.
        {"nginx: worker process\0\0\0\0\0\0"sv, "nginx: worker process"},
        {"a\0\0b\0\0\0"sv, "a  b"},
        {"\0\0\0"sv, std::nullopt},
        {"rewritten title"sv, "rewritten title"},
        {"caf\xC3\xA9\0\xC3\0"sv, "caf\xC3\xA9 \xEF\xBF\xBD"},  // a cut sequence ends at its NUL
        {""sv, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(sys::join_cmdline(c.text), c.joined) << c.text;
}

TEST(ParseStatus, EffectiveUidIsTheSecondField) {
    // su at its password prompt: real uid 1000, effective root; ps's USER says root.
    EXPECT_EQ(sys::parse_status_euid("Name:\tx\nUid:\t1000\t0\t0\t0\nGid:\t1\n"), 0u);
    EXPECT_EQ(sys::parse_status_euid("Uid:\t7\t8\t8\t8\n"), 8u);
    EXPECT_EQ(sys::parse_status_euid("Name:\tx\nPPid:\t1\n"), std::nullopt);
    // A missing or unreadable second field gives no answer; the real uid does not stand in for it.
    EXPECT_EQ(sys::parse_status_euid("Uid:\t7\n"), std::nullopt);
    EXPECT_EQ(sys::parse_status_euid("Uid:\t7\tx\n"), std::nullopt);
    // A key is a whole line's key: "Tgid" is not found inside "NSTgid" or a name.
    EXPECT_EQ(sys::parse_status_number("Name:\tTgid:\nNStgid:\t9\nTgid:\t42\nPid:\t43\n", "Tgid"), 42u);
    EXPECT_EQ(sys::parse_status_number("Name:\tx\nTgid:\n", "Tgid"), std::nullopt);
}

TEST(ParseStatm, SizeAndResidentPages) {
    // Two leading unsigned numbers are enough, so "5 6" passes. A minus sign or a value above
    // UINT64_MAX refuses the record instead of wrapping.
    struct Case {
        const char* text;
        std::optional<std::pair<uint64_t, uint64_t>> pages;
    } cases[] = {
        {"2873 1021 771 231 0 214 0\n", std::pair<uint64_t, uint64_t>{2873, 1021}},
        {"0 0 0 0 0 0 0\n", std::pair<uint64_t, uint64_t>{0, 0}},  // a kernel thread
        {"5 6", std::pair<uint64_t, uint64_t>{5, 6}},
        {"", std::nullopt},
        {"5\n", std::nullopt},
        {"5 x 1\n", std::nullopt},
        {"5 -6 1\n", std::nullopt},
        {"99999999999999999999 1\n", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = sys::parse_statm(c.text);
        // Stops the test on a mismatch, so that below a set got implies a set c.pages to
        // dereference.
        ASSERT_EQ(got.has_value(), c.pages.has_value()) << c.text;
        if (got) {
            EXPECT_EQ(std::make_pair(got->size, got->resident), *c.pages) << c.text;
        }
    }
}

TEST(ParseSchedstat, TheRunTimeIsTheFirstField) {
    using namespace std::string_view_literals;
    // Only the first field is needed, but it must be a number to its end: "12x" is not cut to 12.
    // UINT64_MAX itself passes and one more is refused.
    struct Case {
        std::string_view text;
        std::optional<uint64_t> ns;
    } cases[] = {
        {"391955 60234 1\n"sv, 391955},
        {"0 0 0\n"sv, 0},
        {"18446744073709551615 1 2\n"sv, UINT64_MAX},
        {"7"sv, 7},
        {""sv, std::nullopt},
        {"x 1 2\n"sv, std::nullopt},
        {"-5 1 2\n"sv, std::nullopt},
        {"12x 1 2\n"sv, std::nullopt},
        {"18446744073709551616 1 2\n"sv, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(sys::parse_schedstat(c.text), c.ns) << c.text;
}

}  // namespace
