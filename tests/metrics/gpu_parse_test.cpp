/*
 * Pins the text parsers under the GPU readings, from single numbers up to whole CSV output.
 * parse_opt_f32 and parse_opt_u64 take a complete string or nothing, read_trimmed turns a small
 * file into clean text, and parse_nvidia_csv makes GpuInfo entries from lines of fields. The cases
 * share one rule: a reading that cannot be represented becomes nullopt, never a made-up zero or an
 * infinity. Each test is a table, and its failure message names the input or the case.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "gpu_print.hpp"
#include "metrics/gpu.hpp"
#include "sys/text.hpp"
#include "sys/file.hpp"
#include "tree.hpp"

using namespace metrics;

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The CSV gives memory in MiB and GpuInfo holds bytes, so 2048 in a line is expected as
// 2147483648.
constexpr uint64_t MIB = 1'048'576;

// The arguments follow the order of the CSV columns, so an expected entry reads like its input
// line.
GpuInfo nvidia(std::string name, std::optional<float> util, std::optional<uint64_t> used,
               std::optional<uint64_t> total, std::optional<float> temp) {
    return GpuInfo{"NVIDIA", std::move(name), util, used, total, temp};
}

}  // namespace

// Too small a magnitude is still a number: 1e-50 rounds to zero and is present, unlike an
// overflow. The long integer in the table is the largest finite float written out in full, the
// upper end of what is accepted.
TEST(ParseOptF32, AcceptsTheUsualDecimalSyntax) {
    struct Case {
        const char* text;
        float expected;
    };
    const Case cases[] = {
        {"45", 45.0f},       {"+1.5", 1.5f},      {"-2", -2.0f},       {".5", 0.5f},
        {"5.", 5.0f},        {"007", 7.0f},       {"1e3", 1000.0f},    {"1E-2", 0.01f},
        {"2.5e+1", 25.0f},   {"0.1", 0.1f},       {"-0", -0.0f},       {"1e-50", 0.0f},
        {"0.000001e-40", 0.0f}, {"-1e-400", -0.0f},
        {"340282346638528859811704183484516925440", 3.4028234663852886e38f},
    };
    for (const Case& c : cases) {
        auto v = sys::parse_opt_f32(c.text);
        ASSERT_TRUE(v.has_value()) << c.text;
        EXPECT_EQ(*v, c.expected) << c.text;
        // -0.0f == 0.0f holds, so the comparison above cannot tell a lost sign; "-0" and "-1e-400"
        // need this one.
        EXPECT_EQ(std::signbit(*v), std::signbit(c.expected)) << c.text;
    }
}

// Two roads lead to a non-finite value, and both give nullopt: the spelled-out words in any case,
// and decimals past the float range. 3.5e38 lies just above the maximum of about 3.4028e38.
TEST(ParseOptF32, AbsentWhenNotAFiniteNumber) {
    for (const char* text : {"inf", "-inf", "+INF", "Infinity", "-Infinity", "nan", "NaN", "-nan", "+NAN", "1e400",
                             "-1e400", "1e40", "-1e40", "3.5e38", "123456789012345678901234567890123456789012345"}) {
        EXPECT_EQ(sys::parse_opt_f32(text), std::nullopt) << "'" << text << "'";
    }
}

// The whole string has to match, so a valid prefix as in "45%" or "1.2.3" does not count. Spaces
// are refused here as well; trimming a CSV field is done before its number is parsed.
TEST(ParseOptF32, AbsentForAnythingElse) {
    for (const char* text : {"n/a", "N/A", "N/a", "[N/A]", "[Not Supported]", "", " 5", "5 ", "1,5", "e5",
                             ".", "+", "-", "1e", "1e+", "0x10", "infinit", "infinityy", "nan(1)", "1..2",
                             "--1", "+-1", "45%", "1.2.3", "\xEF\xBC\x95" /* fullwidth 5 */}) {
        EXPECT_EQ(sys::parse_opt_f32(text), std::nullopt) << "'" << text << "'";
    }
}

// The limit is exact: 18446744073709551615 is 2^64 - 1 and fits, and one more is absent, not
// wrapped to 0. A minus sign is refused even for zero.
TEST(ParseOptU64, DigitsWithAnOptionalPlusThatFit) {
    struct Case {
        const char* text;
        std::optional<uint64_t> expected;
    };
    const Case cases[] = {
        {"0", 0},
        {"42", 42},
        {"+5", 5},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"-5", std::nullopt},
        {"-0", std::nullopt},
        {"1.0", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++5", std::nullopt},
        {"1e3", std::nullopt},
        {"n/a", std::nullopt},
        {"N/A", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(sys::parse_opt_u64(c.text), c.expected) << "'" << c.text << "'";
}

// An empty or blank file gives an empty string, which is distinct from the nullopt of a file that
// cannot be read or is not valid UTF-8.
TEST(ReadTrimmed, TrimsUnicodeSpaceAndRejectsWhatIsNotText) {
    TempTree t;
    struct Case {
        const char* content;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"0x1002\n", "0x1002"},
        {"  two words \t\r\n", "two words"},
        {"\xC2\xA0\xE3\x80\x80name\xE2\x80\xA8\xC2\x85", "name"},  // NBSP, ideographic space, LS, NEL
        {"caf\xC3\xA9\n", "caf\xC3\xA9"},
        {"", ""},
        {" \n\n", ""},
        {"bad\xFF\n", std::nullopt},
        {"\xC0\xAF", std::nullopt},  // overlong '/'
    };
    for (const Case& c : cases) {
        t.write("f", c.content);
        EXPECT_EQ(sys::read_trimmed(t.path("f")), c.expected) << "'" << c.content << "'";
    }
    EXPECT_EQ(sys::read_trimmed(t.path("missing")), std::nullopt);
    EXPECT_EQ(sys::read_trimmed(t.root()), std::nullopt);  // a directory cannot be read
}

// Fields past the fifth are ignored and shorter lines are dropped. A blank line therefore yields
// nothing, while " , , , , " has five empty fields and yields an entry without name or readings.
TEST(ParseNvidiaCsv, OneGpuPerLineOfAtLeastFiveFields) {
    struct Case {
        const char* name;
        std::string output;
        std::vector<GpuInfo> expected;
    };
    // In the overflow case 17592186044416 is 2^44, and times 2^20 that is 2^64, one more than 64
    // bits hold; one MiB less still fits. In the case with a comma in the name, "X" lands in the
    // utilization column and is absent, 45 becomes used memory, and 8192 the temperature.
    const Case cases[] = {
        {"sample line", "Model X, 45, 2048, 8192, 60\n",
         {nvidia("Model X", 45.0f, 2048 * MIB, 8192 * MIB, 60.0f)}},
        {"[N/A] temperature, no final line feed", "Model X, 45, 2048, 8192, [N/A]",
         {nvidia("Model X", 45.0f, 2048 * MIB, 8192 * MIB, std::nullopt)}},
        {"four fields", "Model X, 45, 2048, 8192\nOther, 1, 2, 3\n", {}},
        {"comma in the name shifts every field", "Model, X, 45, 2048, 8192, 60\n",
         {nvidia("Model", std::nullopt, 45 * MIB, 2048 * MIB, 8192.0f)}},
        {"CRLF, extra fields, readings absent, empty line",
         "A, 1.5, 2, 3, 4\r\nB, [Not Supported], N/A, 1, 5, extra\r\n\r\n\n",
         {nvidia("A", 1.5f, 2 * MIB, 3 * MIB, 4.0f), nvidia("B", std::nullopt, std::nullopt, 1 * MIB, 5.0f)}},
        {"empty fields", " , , , , \n", {nvidia("", std::nullopt, std::nullopt, std::nullopt, std::nullopt)}},
        {"nothing", "", {}},
        {"only a line feed", "\n", {}},
        {"MiB that overflow bytes are absent", "G, 1, 17592186044416, 17592186044415, 1\n",
         {nvidia("G", 1.0f, std::nullopt, 17592186044415 * MIB, 1.0f)}},
        {"invalid UTF-8 replaced, Unicode space trimmed", "\xC2\xA0G\xFF\xC2\xA0, 1, 1, 1, 1",
         {nvidia("G\xEF\xBF\xBD", 1.0f, MIB, MIB, 1.0f)}},
        {"a CR inside a line stays", "A\rB, 1, 1, 1, 1\r\r\n", {nvidia("A\rB", 1.0f, MIB, MIB, 1.0f)}},
        {"readings that are not finite are absent", "N, nan, inf, 1e400, -inf\nM, inf, 1, 2, nan\nO, -1e400, 1, 2, 1e40\n",
         {nvidia("N", std::nullopt, std::nullopt, std::nullopt, std::nullopt),
          nvidia("M", std::nullopt, MIB, 2 * MIB, std::nullopt),
          nvidia("O", std::nullopt, MIB, 2 * MIB, std::nullopt)}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_nvidia_csv(c.output), c.expected) << c.name;
}
