/*
 * Checks how network byte counters are read and turned into rates: the parser of /proc/net/dev
 * text, the interface table that sums received and sent bytes, and the function that divides
 * growth by elapsed time. The table takes a root directory, so a case can hand it a fixture or a
 * TempTree laid out like /proc and /sys, change files there and call refresh() to see what
 * follows. Totals reach compute_rates through a Snapshot made by with_totals. Two tests read the
 * live machine instead and bracket one reading between two others, relying on counters that do not
 * fall in between.
 */
#include "metrics/network.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "sys/net.hpp"
#include "tree.hpp"

using namespace metrics;

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace {

// The texts go in verbatim, so a caller supplies the newline, or a malformed counter, itself.
// Writing the files also creates the interface's directory, which is what makes the table list it.
void set_counters(const TempTree& t, const std::string& iface, const std::string& rx, const std::string& tx) {
    t.write("sys/class/net/" + iface + "/statistics/rx_bytes", rx);
    t.write("sys/class/net/" + iface + "/statistics/tx_bytes", tx);
}

// Sets just the two totals that these rate tests vary; the other fields keep their defaults.
Snapshot with_totals(uint64_t rx, uint64_t tx) {
    Snapshot s;
    s.net_rx_total = rx;
    s.net_tx_total = tx;
    return s;
}

}  // namespace

// A /proc/net/dev line as the kernel prints it: sixteen counters, received bytes the first and
// sent bytes the ninth.
std::string dev_line(const std::string& name, uint64_t rx, uint64_t tx) {
    // Received bytes plus seven fillers put the sent bytes ninth, and seven more fillers make
    // sixteen. The fillers 1 and 2 differ from the byte counts the tests pass, so reading a
    // neighbouring column would show in the totals.
    return name + ": " + std::to_string(rx) + " 1 0 0 0 0 0 0 " + std::to_string(tx) + " 2 0 0 0 0 0 0\n";
}

// Neither header line holds a colon, so neither can be taken for an interface; the case with the
// headers alone expects an empty result.
const std::string DEV_HEADER =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n";

TEST(NetDev, LinesWithANameAndSixteenCountersGiveTheirBytes) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::pair<std::string, sys::NetBytes>> want;
    };
    // Each counter equals its position, so an expected {1, 9} shows that the first and ninth
    // columns were taken.
    const std::string sixteen = " 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16";
    const Case cases[] = {
        {"the kernel's layout",
         DEV_HEADER + "    lo: 167962847    3632    0    0    0     0          0         0 167962847    3632    0    0    0     0       0          0\n"
                      "  eth0: 9 0 0 0 0 0 0 0 7 0 0 0 0 0 0 0\n",
         {{"lo", {167962847, 167962847}}, {"eth0", {9, 7}}}},
        {"no blank after the colon, tabs between", "eth0:1\t2 3 4 5 6 7 8 9 10 11 12 13 14 15 16", {{"eth0", {1, 9}}}},
        {"the longest name and any bytes but blanks", "abcdefghijklmno:" + sixteen + "\n\xc3\xa9\x01:" + sixteen,
         {{"abcdefghijklmno", {1, 9}}, {"\xc3\xa9\x01", {1, 9}}}},
        {"the largest counter", "x: 18446744073709551615 0 0 0 0 0 0 0 18446744073709551615 0 0 0 0 0 0 0",
         {{"x", {UINT64_MAX, UINT64_MAX}}}},
        {"trailing blanks", "x:" + sixteen + "   \n", {{"x", {1, 9}}}},
        {"a name too long for the kernel", "abcdefghijklmnop:" + sixteen, {}},
        {"a blank inside the name", "a b:" + sixteen, {}},
        {"no name", ":" + sixteen + "\n   :" + sixteen, {}},
        {"fifteen counters", "x: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15", {}},
        {"seventeen counters", "x:" + sixteen + " 17", {}},
        {"a counter that does not fit", "x: 18446744073709551616 0 0 0 0 0 0 0 1 0 0 0 0 0 0 0", {}},
        {"a counter that is not a number", "x: 1 2 3 4 5 6 7 8 9x 10 11 12 13 14 15 16\ny: -1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16", {}},
        {"a second colon", "a:b:" + sixteen, {}},
        {"a carriage return", "x:" + sixteen + "\r\n", {}},
        {"a NUL among the counters", std::string("x: 1 2 3 4 5 6 7 8 9") + '\0' + " 10 11 12 13 14 15 16", {}},
        {"cut off in the middle", DEV_HEADER + "eth0:" + sixteen + "\nwlan0: 1 2 3", {{"eth0", {1, 9}}}},
        {"the headers alone", DEV_HEADER, {}},
        {"nothing", "", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, sys::NetBytes>> got;
        for (const auto& line : sys::parse_net_dev(c.text)) got.emplace_back(std::string(line.name), line.bytes);
        // This has to stop the test on a mismatch: the loop below indexes the expected list by the
        // size of the result and would run past its end if the parser gave too many lines.
        ASSERT_EQ(got.size(), c.want.size()) << c.what;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].first, c.want[i].first) << c.what;
            EXPECT_EQ(got[i].second.rx, c.want[i].second.rx) << c.what;
            EXPECT_EQ(got[i].second.tx, c.want[i].second.tx) << c.what;
        }
    }
}

// The fixture's /proc/net/dev and sysfs disagree on purpose, to show which one each figure came
// from: eth0 and lo from the former, wlan0 (a broken line there) and usb0 (missing there) from
// sysfs; ghost0 is not in the table, and a second eth0 line counts nothing.
TEST(InterfaceTable, CountersComeFromProcNetDevAndSysfsForWhatItLacks) {
    InterfaceTable table(std::string(GRAVLEN_FIXTURES) + "/net-procfs");
    EXPECT_THAT(table.names(), UnorderedElementsAre("lo", "eth0", "wlan0", "usb0"));
    // One term per interface, so a figure taken from the wrong source, or counted twice, changes
    // the sum.
    EXPECT_EQ(table.rx_total(), 500u + 70000u + 30u + 4u);
    EXPECT_EQ(table.tx_total(), 500u + 80000u + 40u + 0u);
}

TEST(InterfaceTable, ProcNetDevIsReadAtEachRefreshAndSysfsWhenItCannotBe) {
    TempTree t;
    // The sysfs figures are kept far below those in /proc/net/dev: a total of 11 instead of 1100
    // would mean that the wrong source was read.
    set_counters(t, "lo", "10\n", "20\n");
    set_counters(t, "eth0", "1\n", "2\n");
    t.write("proc/net/dev", DEV_HEADER + dev_line("lo", 100, 200) + dev_line("eth0", 1000, 2000));
    InterfaceTable table(t.root());
    EXPECT_EQ(table.rx_total(), 1100u);
    EXPECT_EQ(table.tx_total(), 2200u);

    // Same interfaces, new figures: 101 + 3000 = 3101 received and 201 + 4000 = 4201 sent, so the
    // file must be opened or read afresh rather than remembered from construction.
    t.write("proc/net/dev", DEV_HEADER + dev_line("lo", 101, 201) + dev_line("eth0", 3000, 4000));
    table.refresh();
    EXPECT_EQ(table.rx_total(), 3101u);
    EXPECT_EQ(table.tx_total(), 4201u);

    // eth0 gone from both: it reads 0, as before.
    t.write("proc/net/dev", DEV_HEADER + dev_line("lo", 102, 202));
    // The sysfs directory has to go as well. Were it left, eth0's missing line would be filled
    // from there and the total would be 102 + 1 = 103.
    t.remove("sys/class/net/eth0");
    table.refresh();
    EXPECT_EQ(table.rx_total(), 102u);

    // A directory where the file is: it cannot be read, and sysfs gives every figure.
    t.remove("proc/net/dev");
    // Writing a file below it turns dev into a directory, which works only because the plain file
    // of that name was removed first.
    t.write("proc/net/dev/x", "");
    // A new table is built, so its set of interfaces comes from the tree as it is now: eth0 is
    // gone and lo alone supplies 10 and 20.
    InterfaceTable unreadable(t.root());
    EXPECT_EQ(unreadable.rx_total(), 10u);
    EXPECT_EQ(unreadable.tx_total(), 20u);
}

TEST(InterfaceTable, ReadsEveryInterfaceOfTheFixtureAtConstruction) {
    // No refresh() follows, so the totals checked below must have been read by the constructor.
    InterfaceTable table(std::string(GRAVLEN_FIXTURES) + "/net-basic");
    EXPECT_THAT(table.names(), UnorderedElementsAre("lo", "eth0", "wlan0"));
    // wlan0 has no tx_bytes: it counts 0 and stays listed.
    EXPECT_EQ(table.rx_total(), 100u + 1000u + 7u);
    EXPECT_EQ(table.tx_total(), 100u + 2000u);
}

TEST(InterfaceTable, CounterTextThatIsNotOneNumberCountsZero) {
    struct Case {
        const char* text;
        uint64_t expected;
    };
    // Digits alone, with or without a final newline, make a number; a sign, a trailing letter, an
    // overflow or an overlong text makes the whole counter 0 instead of a partial value, so "12x"
    // is not 12.
    const Case cases[] = {
        {"123\n", 123},
        {"123", 123},
        {"18446744073709551615\n", UINT64_MAX},
        {"18446744073709551616\n", 0},  // does not fit
        {"", 0},
        {"abc\n", 0},
        {"12x\n", 0},
        {"-5\n", 0},
        {"00000000000000000000000000000000000001\n", 0},  // longer than any counter file
    };
    for (const Case& c : cases) {
        TempTree t;
        // This tree has no proc/net/dev, which leaves the sysfs text as the source of the counter.
        set_counters(t, "eth0", c.text, "1\n");
        InterfaceTable table(t.root());
        EXPECT_EQ(table.rx_total(), c.expected) << "text '" << c.text << "'";
        // The sent counter is valid in each case, so this shows that a bad received counter does
        // not spoil its neighbour.
        EXPECT_EQ(table.tx_total(), 1u);
    }
}

TEST(InterfaceTable, RefreshFollowsCountersButNeverTheSetOfInterfaces) {
    TempTree t;
    set_counters(t, "lo", "10\n", "20\n");
    set_counters(t, "eth0", "1000\n", "500\n");
    InterfaceTable table(t.root());
    EXPECT_EQ(table.rx_total(), 1010u);

    set_counters(t, "eth0", "3000\n", "900\n");
    set_counters(t, "eth1", "50000\n", "50000\n");  // appeared after start: never counted
    table.refresh();
    // 10 + 3000 received, and below 20 + 900 sent. Had eth1 been picked up, the totals would be
    // 53010 and 50920.
    EXPECT_EQ(table.rx_total(), 3010u);
    EXPECT_EQ(table.tx_total(), 920u);
    EXPECT_THAT(table.names(), UnorderedElementsAre("lo", "eth0"));

    // A vanished interface reads 0, keeps its name, and the falling total gives rate 0.
    t.remove("sys/class/net/eth0");
    // Saved before the refresh, because they serve as the earlier reading: received falls from
    // 3010 to 10 and sent from 920 to 20.
    uint64_t prev_rx = table.rx_total(), prev_tx = table.tx_total();
    table.refresh();
    EXPECT_EQ(table.rx_total(), 10u);
    EXPECT_EQ(table.tx_total(), 20u);
    EXPECT_THAT(table.names(), UnorderedElementsAre("lo", "eth0"));
    // Subtracting these unsigned totals without a check would wrap to a huge rate; the expected
    // answer to a fall is 0.
    Rates r = compute_rates(prev_rx, prev_tx, with_totals(table.rx_total(), table.tx_total()), Duration{1, 0});
    EXPECT_EQ(r.rx, 0.0);
    EXPECT_EQ(r.tx, 0.0);
}

TEST(InterfaceTable, NamesKeepOneOrderAcrossRefreshesAndCopies) {
    TempTree t;
    for (const char* name : {"a", "b", "c", "d", "e"}) set_counters(t, name, "1\n", "1\n");
    InterfaceTable table(t.root());
    // The order itself is left open, so later lists are compared with this first one rather than
    // with a sorted list.
    auto first = table.names();
    table.refresh();
    EXPECT_EQ(table.names(), first);

    // A copy owns its own directory handle: it keeps reading after the original is gone.
    auto copy = std::make_unique<InterfaceTable>(table);
    { InterfaceTable gone = std::move(table); }
    // Written once the moved-to table has been destroyed, so the copy can see 100 only by reading
    // through its own handle: 100 + 4 * 1 = 104.
    set_counters(t, "a", "100\n", "1\n");
    copy->refresh();
    EXPECT_EQ(copy->names(), first);
    EXPECT_EQ(copy->rx_total(), 104u);
}

TEST(InterfaceTable, TotalsSaturate) {
    TempTree t;
    // Received would pass the limit and wrap to 4, so it must stop at the maximum. Sent is the
    // edge beside it: 18446744073709551610 + 5 is exactly the maximum and needs no clipping.
    set_counters(t, "eth0", "18446744073709551615\n", "18446744073709551610\n");
    set_counters(t, "eth1", "5\n", "5\n");
    InterfaceTable table(t.root());
    EXPECT_EQ(table.rx_total(), UINT64_MAX);
    EXPECT_EQ(table.tx_total(), UINT64_MAX);
}

TEST(InterfaceTable, MissingDirectoryGivesAnEmptyTable) {
    TempTree empty;  // a root without sys/class/net
    // Two ways to have no interfaces: the root itself does not exist, or it exists without the
    // directory. Both must survive a refresh() as well as construction.
    for (const std::string& root : {std::string("/nonexistent-gravlen-root"), empty.root()}) {
        InterfaceTable table(root);
        EXPECT_TRUE(table.names().empty());
        table.refresh();
        EXPECT_EQ(table.rx_total(), 0u);
        EXPECT_EQ(table.tx_total(), 0u);
    }
}

TEST(InterfaceTable, RootWithOrWithoutTrailingSlash) {
    TempTree t;
    set_counters(t, "eth0", "7\n", "8\n");
    // The path from mkdtemp ends without a slash, so these two roots cover both spellings of one
    // directory.
    for (const std::string& root : {t.root(), t.root() + "/"}) {
        InterfaceTable table(root);
        EXPECT_THAT(table.names(), ElementsAre("eth0"));
        EXPECT_EQ(table.rx_total(), 7u);
    }
}

// The rate is the growth in bytes divided by the seconds elapsed, with the time raised to at least
// 1 ms. So 2000 bytes in 2 s give 1000 per second, 300 in half a second give 600, and 1 byte in
// 0.5 ms gives 1 / 0.001 = 1000. The floor also keeps a zero duration from dividing by zero.
TEST(ComputeRates, GrowthDividedByElapsedFlooredAtOneMillisecond) {
    struct Case {
        uint64_t prev_rx, prev_tx, rx, tx;
        Duration elapsed;
        double rx_rate, tx_rate;
    };
    const Case cases[] = {
        {1000, 0, 3000, 0, Duration{2, 0}, 1000.0, 0.0},
        {0, 100, 0, 400, Duration{0, 500'000'000}, 0.0, 600.0},
        {1000, 1000, 1001, 1002, Duration{0, 500'000}, 1000.0, 2000.0},  // 0.5 ms counts as 1 ms
        {5, 5, 6, 6, Duration{}, 1000.0, 1000.0},                      // no time at all
        {3000, 10, 1000, 20, Duration{1, 0}, 0.0, 10.0},               // a fall is 0, not negative
        {0, 0, UINT64_MAX, 0, Duration{1, 0}, 18446744073709551615.0, 0.0},
        {7, 7, 7, 7, Duration{3, 0}, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        Rates r = compute_rates(c.prev_rx, c.prev_tx, with_totals(c.rx, c.tx), c.elapsed);
        // Compared with a tolerance of a few units in the last place, since the division is done
        // in floating point and UINT64_MAX has no exact double.
        EXPECT_DOUBLE_EQ(r.rx, c.rx_rate) << c.prev_rx << " -> " << c.rx;
        EXPECT_DOUBLE_EQ(r.tx, c.tx_rate) << c.prev_tx << " -> " << c.tx;
    }
}

// The live machine: /proc/net/dev gives the same counters as sysfs for every interface, which
// lie between a sysfs reading taken before it and one taken after.
TEST(NetDev, LiveCountersAgreeWithSysfs) {
    namespace fs = std::filesystem;
    const fs::path net = "/sys/class/net";
    if (!fs::exists(net) || !fs::exists("/proc/net/dev")) GTEST_SKIP() << "no /sys/class/net or /proc/net/dev";
    // Reads both counters of each entry and leaves out an entry where either is missing or
    // unreadable, so a name in the map stands for a complete pair.
    auto sysfs = [&] {
        std::map<std::string, sys::NetBytes> out;
        for (const auto& entry : fs::directory_iterator(net)) {
            std::ifstream rx(entry.path() / "statistics" / "rx_bytes"), tx(entry.path() / "statistics" / "tx_bytes");
            sys::NetBytes b;
            if (rx >> b.rx && tx >> b.tx) out[entry.path().filename().string()] = b;
        }
        return out;
    };
    auto before = sysfs();
    std::ifstream in("/proc/net/dev", std::ios::binary);
    // Read to the end of the stream rather than by file size, because files in /proc report a size
    // of 0.
    std::string text{std::istreambuf_iterator<char>(in), {}};
    auto lines = sys::parse_net_dev(text);
    auto after = sysfs();

    std::set<std::string> procfs_names;
    for (const auto& line : lines) {
        std::string name(line.name);
        procfs_names.insert(name);
        // Stopping here also guards the lookups below: operator[] on a missing name would insert
        // zero counters and compare against those.
        ASSERT_TRUE(before.count(name) && after.count(name)) << name << " is in /proc/net/dev but not in sysfs";
        EXPECT_LE(before[name].rx, line.bytes.rx) << name;
        EXPECT_LE(line.bytes.rx, after[name].rx) << name;
        EXPECT_LE(before[name].tx, line.bytes.tx) << name;
        EXPECT_LE(line.bytes.tx, after[name].tx) << name;
    }
    // Every interface in both (a name sysfs lists that is no interface has no counters).
    for (const auto& [name, bytes] : before) {
        // An interface that came or went between the two sysfs readings is in just one map, and
        // /proc/net/dev cannot be held to it.
        if (after.count(name)) {
            EXPECT_TRUE(procfs_names.count(name)) << name << " is missing from /proc/net/dev";
        }
    }
    EXPECT_TRUE(procfs_names.count("lo"));
}

// The live machine: the table's totals lie between two independent sums taken around its read.
TEST(InterfaceTable, LiveTotalsMatchTheKernelCounters) {
    namespace fs = std::filesystem;
    const fs::path net = "/sys/class/net";
    if (!fs::exists(net)) GTEST_SKIP() << "no /sys/class/net";
    // A file that is missing or does not parse adds nothing, which matches the table counting such
    // an interface as 0.
    auto independent_sum = [&](const char* leaf) {
        uint64_t sum = 0;
        for (const auto& entry : fs::directory_iterator(net)) {
            std::ifstream in(entry.path() / "statistics" / leaf);
            uint64_t v = 0;
            if (in >> v) sum += v;
        }
        return sum;
    };
    // Listed right before the table is built, since the table fixes its names at construction; an
    // interface added between the two would make the lists differ.
    std::vector<std::string> listed;
    for (const auto& entry : fs::directory_iterator(net)) listed.push_back(entry.path().filename().string());

    InterfaceTable table("/");
    uint64_t rx_before = independent_sum("rx_bytes"), tx_before = independent_sum("tx_bytes");
    // The refresh must fall between the two sums. Without it the totals would date from
    // construction, before the first sum, and could lie below it on a busy machine.
    table.refresh();
    uint64_t rx_after = independent_sum("rx_bytes"), tx_after = independent_sum("tx_bytes");

    EXPECT_GE(table.rx_total(), rx_before);
    EXPECT_LE(table.rx_total(), rx_after);
    EXPECT_GE(table.tx_total(), tx_before);
    EXPECT_LE(table.tx_total(), tx_after);
    auto names = table.names();
    // Both lists come in directory order, which is unspecified, so they are sorted before being
    // compared.
    std::sort(names.begin(), names.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(names, listed);
    EXPECT_NE(std::find(names.begin(), names.end(), "lo"), names.end());
}
