/*
 * Calls parse_args with hand-built command lines and checks which of two results comes back: a
 * Config with the polling interval, or a CliExit with a text and an exit status. Help gives status
 * 0. The rejected lines give status 2 and a text that names the offending argument or option and
 * ends with the shared hint.
 */
#include "cli.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace app;

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::EndsWith;

namespace {

// parse_args takes char* arguments, so the literals are copied into writable strings that outlive
// the call. All copies exist before the first pointer is taken, since a growing vector could move
// short strings and leave pointers dangling. As for main, a null follows the arguments and is not
// counted.
CliResult parse(const std::vector<const char*>& args) {
    std::vector<std::string> owned(args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : owned) argv.push_back(s.data());
    argv.push_back(nullptr);
    return parse_args(static_cast<int>(owned.size()), argv.data());
}

const std::string RANGE_HINT = "\n\nFor more information, try '--help'.\n";

}  // namespace

// The option has four spellings, and leaving it out gives 1000. The cases 200 and 5000 show that
// both ends of the range are allowed. 0300 is read as decimal; as octal it would be 192 and out of
// range.
TEST(CommandLine, AcceptsEveryValueSpelling) {
    struct Case {
        std::vector<const char*> args;  // owned: an initializer_list member would dangle
        uint64_t expected;
    };
    for (const Case& c : std::vector<Case>{
             {{"gravlen"}, 1000},
             {{"gravlen", "-i300"}, 300},
             {{"gravlen", "-i", "300"}, 300},
             {{"gravlen", "--interval-ms=300"}, 300},
             {{"gravlen", "--interval-ms", "300"}, 300},
             {{"gravlen", "-i", "200"}, 200},
             {{"gravlen", "-i", "5000"}, 5000},
             {{"gravlen", "-i", "1150"}, 1150},
             {{"gravlen", "-i", "0300"}, 300},
             {{"gravlen", "--"}, 1000},
         }) {
        CliResult r = parse(c.args);
        ASSERT_TRUE(std::holds_alternative<Config>(r)) << c.args.back();
        EXPECT_EQ(std::get<Config>(r).interval_ms, c.expected);
    }
}

TEST(CommandLine, HelpGoesToStdoutWithStatusZero) {
    for (const char* flag : {"-h", "--help"}) {
        // The usage line keeps just the last part of the path in argv[0], here gravlen.
        CliResult r = parse({"/usr/local/bin/gravlen", flag});
        ASSERT_TRUE(std::holds_alternative<CliExit>(r));
        const CliExit& e = std::get<CliExit>(r);
        EXPECT_EQ(e.status, 0);
        EXPECT_EQ(e.text,
                  "A lightweight TUI resource monitor\n"
                  "\n"
                  "Usage: gravlen [OPTIONS]\n"
                  "\n"
                  "Options:\n"
                  "  -i, --interval-ms <INTERVAL_MS>  Polling interval in milliseconds [default: 1000]\n"
                  "  -h, --help                       Print help\n");
    }
    // The usage line names the program as invoked.
    EXPECT_THAT(std::get<CliExit>(parse({"./bin/mon", "-h"})).text, HasSubstr("\nUsage: mon [OPTIONS]\n"));
}

TEST(CommandLine, RangeErrorNamesValueOptionAndRange) {
    struct Case {
        const char* value;
        // The number as parsed, while value is quoted as typed: 0100 appears first as '0100' and
        // then as 100.
        const char* number;
    };
    for (const Case& c : {Case{"199", "199"}, Case{"5001", "5001"}, Case{"0", "0"}, Case{"0100", "100"}}) {
        CliResult r = parse({"gravlen", "-i", c.value});
        ASSERT_TRUE(std::holds_alternative<CliExit>(r)) << c.value;
        const CliExit& e = std::get<CliExit>(r);
        EXPECT_EQ(e.status, 2);
        EXPECT_THAT(e.text, HasSubstr(std::string("invalid value '") + c.value +
                                      "' for '--interval-ms <INTERVAL_MS>': " + c.number +
                                      " is not in 200..=5000" + RANGE_HINT));
    }
}

// After -i, the text -5 is taken as the value and not as another option. Giving the option twice
// fails even when the spellings differ, as with -i300 and --interval-ms=300.
TEST(CommandLine, RejectsBadCommandLinesWithStatusTwo) {
    struct Case {
        std::vector<const char*> args;
        const char* fragment;
    };
    for (const Case& c : std::vector<Case>{
             {{"gravlen", "-x"}, "'-x'"},
             {{"gravlen", "--bogus"}, "'--bogus'"},
             {{"gravlen", "--interval"}, "'--interval'"},  // abbreviations are not declared names
             {{"gravlen", "--int=300"}, "'--int'"},
             {{"gravlen", "stray"}, "'stray'"},
             {{"gravlen", "-i"}, "a value is required for '--interval-ms <INTERVAL_MS>'"},
             {{"gravlen", "--interval-ms"}, "a value is required for '--interval-ms <INTERVAL_MS>'"},
             {{"gravlen", "-i", ""}, "invalid value '' for '--interval-ms <INTERVAL_MS>': "},
             {{"gravlen", "--interval-ms="}, "invalid value '' for '--interval-ms <INTERVAL_MS>': "},
             {{"gravlen", "-i", "abc"}, "invalid value 'abc' for '--interval-ms <INTERVAL_MS>': "},
             {{"gravlen", "-i", "-5"}, "invalid value '-5' for"},
             {{"gravlen", "-i", "+500"}, "invalid value '+500' for"},
             {{"gravlen", "-i", " 500"}, "invalid value ' 500' for"},
             {{"gravlen", "-i", "18446744073709551616"}, "invalid value '18446744073709551616' for"},
             {{"gravlen", "-i", "300", "-i", "400"}, "'--interval-ms <INTERVAL_MS>' cannot be used multiple times"},
             {{"gravlen", "-i300", "--interval-ms=300"}, "cannot be used multiple times"},
             {{"gravlen", "--help=yes"}, "'--help=yes'"},
         }) {
        CliResult r = parse(c.args);
        const char* last = c.args.back();
        ASSERT_TRUE(std::holds_alternative<CliExit>(r)) << last;
        const CliExit& e = std::get<CliExit>(r);
        EXPECT_EQ(e.status, 2) << last;
        EXPECT_THAT(e.text, HasSubstr(c.fragment)) << last;
        EXPECT_THAT(e.text, StartsWith("error: ")) << last;
        EXPECT_THAT(e.text, EndsWith(RANGE_HINT)) << last;
    }
}

// Text that yields no 64-bit number has to fail before the range check, so its message must not
// mention the range. 18446744073709551616 is one more than the largest value that fits.
TEST(CommandLine, OverflowAndNonNumberAreNotReportedAsRangeErrors) {
    for (const char* value : {"abc", "18446744073709551616", ""}) {
        const auto r = parse({"gravlen", "-i", value});
        // std::get throws if the line was accepted, which fails the test. The result is kept in r
        // because e refers into it; a reference into a temporary would dangle after this
        // statement.
        const CliExit& e = std::get<CliExit>(r);
        EXPECT_THAT(e.text, ::testing::Not(HasSubstr("is not in"))) << value;
    }
    // The largest 64-bit value parses, then fails the range check.
    const auto r = parse({"gravlen", "-i", "18446744073709551615"});
    const CliExit& e = std::get<CliExit>(r);
    EXPECT_THAT(e.text, HasSubstr(": 18446744073709551615 is not in 200..=5000"));
}
