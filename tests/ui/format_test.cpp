#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "ui/format.hpp"

TEST(FormatBytes, ChoosesTheUnitBeforeRoundingAndRoundsHalvesToEven) {
    struct Case {
        uint64_t n;
        const char* text;
    };
    for (auto c : {Case{0, "0B"}, Case{1023, "1023B"}, Case{1024, "1.0KiB"},
                   Case{1280, "1.2KiB"} /* 1.25: the tie goes to even */, Case{1536, "1.5KiB"},
                   Case{1331, "1.3KiB"} /* 1.2998 */,
                   Case{12544, "12.2KiB"} /* exactly 12.25 */, Case{13056, "12.8KiB"} /* exactly 12.75 */, Case{1048575, "1024.0KiB"},
                   Case{1048576, "1.0MiB"}, Case{5ULL << 40, "5.0TiB"}, Case{1ULL << 50, "1024.0TiB"},
                   Case{UINT64_MAX, "16777216.0TiB"}}) {
        EXPECT_EQ(format_bytes(c.n), c.text) << c.n;
    }
}

TEST(FormatUptime, SwitchesToDaysAtExactlyOneDay) {
    struct Case {
        uint64_t s;
        const char* text;
    };
    for (auto c : {Case{0, "00:00:00"}, Case{59, "00:00:59"}, Case{3600, "01:00:00"}, Case{86399, "23:59:59"},
                   Case{86400, "1d 00:00:00"}, Case{86400 * 123 + 3661, "123d 01:01:01"}}) {
        EXPECT_EQ(format_uptime(c.s), c.text) << c.s;
    }
}

TEST(TruncateText, CountsCharactersNotBytes) {
    struct Case {
        const char* text;
        std::size_t n;
        const char* result;
    };
    for (auto c : {Case{"/var/lib/docker", 12, "/var/lib/do~"}, Case{"abcdef", 6, "abcdef"},
                   Case{"abcdefg", 6, "abcde~"}, Case{"", 4, ""}, Case{"äöüäöü", 4, "äöü~"},
                   Case{"äöüä", 4, "äöüä"}, Case{"日本語テキスト", 3, "日本~"}}) {
        EXPECT_EQ(truncate_text(c.text, c.n), c.result) << c.text << " to " << c.n;
    }
}

TEST(UsagePercent, IsZeroWithoutATotalAndNeverAboveHundred) {
    struct Case {
        uint64_t used, total;
        double pct;
    };
    for (auto c : {Case{0, 0, 0.0}, Case{5, 0, 0.0}, Case{1, 4, 25.0}, Case{3, 2, 100.0}, Case{0, 7, 0.0},
                   Case{UINT64_MAX, UINT64_MAX, 100.0}}) {
        EXPECT_DOUBLE_EQ(usage_percent(c.used, c.total), c.pct) << c.used << "/" << c.total;
    }
}

TEST(GaugePercent, TruncatesTowardZeroAndSaturates) {
    struct Case {
        double p;
        uint16_t whole;
    };
    for (auto c : {Case{0.0, 0}, Case{99.97, 99}, Case{100.0, 100}, Case{42.999, 42}, Case{-3.0, 0},
                   Case{70000.0, 65535}, Case{std::nan(""), 0}}) {
        EXPECT_EQ(gauge_percent(c.p), c.whole) << c.p;
    }
}

TEST(CoreBar, FillsSixCellsRoundingHalvesAwayFromZero) {
    struct Case {
        float u;
        const char* bar;
    };
    for (auto c : {Case{-5.0f, "░░░░░░"}, Case{0.0f, "░░░░░░"}, Case{8.0f, "░░░░░░"}, Case{8.5f, "█░░░░░"},
                   Case{25.0f, "██░░░░"} /* exactly 1.5 */, Case{50.0f, "███░░░"}, Case{100.0f, "██████"},
                   Case{250.0f, "██████"}, Case{std::nanf(""), "░░░░░░"}}) {
        EXPECT_EQ(core_bar(c.u), c.bar) << c.u;
    }
}

TEST(RateToBytes, DropsTheFractionAndMapsTheUnrepresentable) {
    constexpr double INF = std::numeric_limits<double>::infinity();
    struct Case {
        double rate;
        uint64_t bytes;
    };
    for (auto c : {Case{0.0, 0}, Case{1536.9, 1536}, Case{-1.0, 0}, Case{std::nan(""), 0}, Case{-INF, 0},
                   Case{INF, UINT64_MAX}, Case{1e30, UINT64_MAX}}) {
        EXPECT_EQ(rate_to_bytes(c.rate), c.bytes) << c.rate;
    }
}
