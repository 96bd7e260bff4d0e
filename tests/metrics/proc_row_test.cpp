/*
 * Checks how a task entry becomes a displayed process row, and how rows are put in order. The
 * helper entry() builds a task with its shared identity, which build_proc_row or a RowMaker turns
 * into a row with the help of a table of users. The sorting tests make bare rows carrying a pid, a
 * CPU share and a memory size, and compare sort_rows with written-out orders or with a plain
 * stable sort. The rule they share is that equal figures go by ascending pid in both directions.
 * OptionalText, the text type that tells empty from absent, is tested by itself.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <limits>

#include "metrics/build_proc_row.hpp"

using namespace metrics;

using ::testing::ElementsAreArray;

namespace {

// Makes a sleeping task with parent 1 and a name derived from its pid. The uid goes into both the
// entry and its identity, so the two agree. Without a command the identity's pointer stays unset,
// which is different from pointing to an empty text.
sys::TaskEntry entry(uint32_t pid, std::optional<std::string> command, std::optional<uint32_t> uid = 0) {
    sys::TaskEntry e;
    e.pid = pid;
    e.ppid = 1;
    e.name = "name" + std::to_string(pid);
    e.state = 'S';
    auto identity = std::make_shared<sys::ProcessIdentity>();
    identity->uid = uid;
    e.uid = uid;
    if (command) identity->command = std::make_shared<const std::string>(std::move(*command));
    e.identity = std::move(identity);
    return e;
}

// Two names share uid 1000 so that a choice has to be made; the tests expect the one listed first,
// alice.
sys::UserTable USERS({{"root", 0}, {"alice", 1000}, {"alias", 1000}});

TEST(BuildProcRow, CommandAndUser) {
    struct Case {
        const char* what;
        std::optional<std::string> joined;
        std::optional<uint32_t> uid;
        std::string command;
        std::optional<std::string> user, uid_text;
    } cases[] = {
        {"arguments joined", "ls -l /tmp", 1000, "ls -l /tmp", "alice", "Uid(1000)"},
        {"no arguments: the name", std::nullopt, 0, "name7", "root", "Uid(0)"},
        {"one empty argument", "", 0, "", "root", "Uid(0)"},
        {"uid without a user", "x", 4242, "x", std::nullopt, "Uid(4242)"},
        {"no uid at all", "x", std::nullopt, "x", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // The pid is 7, so a row that falls back to the task's name shows "name7". An empty
        // command does not fall back: it stays an empty text.
        auto row = build_proc_row(entry(7, c.joined, c.uid), USERS);
        EXPECT_EQ(row.command, c.command) << c.what;
        EXPECT_EQ(row.user, c.user) << c.what;
        EXPECT_EQ(row.uid, c.uid_text) << c.what;
    }
}

TEST(BuildProcRow, FiguresThreadsAndParent) {
    auto e = entry(42, {"p"});
    e.cpu = 150.5f;
    e.rss_bytes = 8192;
    e.vsize = 65536;
    e.run_time = 77;
    e.other_threads = 3;
    auto row = build_proc_row(e, USERS);
    EXPECT_EQ(row.pid, 42u);
    EXPECT_EQ(row.ppid, 1u);
    EXPECT_EQ(row.cpu, 150.5f);
    EXPECT_EQ(row.rss, 8192u);
    EXPECT_EQ(row.vms, 65536u);
    // The count of other threads is passed on as it is, 3 and not 4 with the main one, so 0 means
    // single-threaded.
    EXPECT_EQ(row.threads, 3u);
    EXPECT_EQ(row.nice, std::nullopt);
    EXPECT_EQ(row.run_time, 77u);
    EXPECT_EQ(row.status, "Sleep");

    e.other_threads = 0;
    EXPECT_EQ(build_proc_row(e, USERS).threads, 0u) << "single-threaded";
    // The count is still 0 here; the flag alone makes the figure absent, which keeps a thread's
    // row apart from a single-threaded process.
    e.is_thread = true;
    EXPECT_EQ(build_proc_row(e, USERS).threads, std::nullopt) << "thread entry";
    // Parent pid 0 stands for having no parent and must not appear as a pid.
    e.ppid = 0;
    EXPECT_EQ(build_proc_row(e, USERS).ppid, std::nullopt) << "no parent";
}

TEST(BuildProcRow, RowsOfARefreshNameEachUserAsARowAloneWould) {
    // A process's threads follow it with its user; the next process may have another, or none.
    const std::optional<uint32_t> uids[] = {1000, 1000, 0, std::nullopt, 0, 1000, 4242, 4242, 1000};
    // One maker serves the whole sequence, so anything it carries from one row to the next is put
    // to the test: a repeated uid, a changed one, none at all, and a return to an earlier one.
    RowMaker maker(USERS);
    for (std::size_t i = 0; i < std::size(uids); ++i) {
        const sys::TaskEntry e = entry(static_cast<uint32_t>(i + 1), {"p"}, uids[i]);
        ProcRow made;
        maker.fill(made, e);
        // build_proc_row is the reference: a row must not depend on the rows made before it.
        EXPECT_EQ(made, build_proc_row(e, USERS)) << "row " << i;
    }
}

TEST(BuildProcRow, StatusNames) {
    // Case matters: 'T' and 't' differ, and 'r' is unknown though 'R' is not. An unknown letter
    // shows its byte as an unsigned number, so '\xE9' gives 233 and not the -23 of a signed char.
    std::pair<char, const char*> cases[] = {
        {'R', "Run"},      {'S', "Sleep"},  {'D', "UninterruptibleDiskSleep"},
        {'Z', "Zombie"},   {'T', "Stop"},   {'t', "Tracing"},
        {'X', "Dead"},     {'x', "Dead"},   {'K', "Wakekill"},
        {'W', "Waking"},   {'P', "Parked"}, {'I', "Idle"},
        {'?', "Unknown(63)"}, {'r', "Unknown(114)"}, {'\0', "Unknown(0)"}, {'\xE9', "Unknown(233)"},
    };
    for (auto [letter, name] : cases) {
        // The empty braces mean no command here, not an empty one.
        auto e = entry(1, {});
        e.state = letter;
        EXPECT_EQ(build_proc_row(e, USERS).status, name) << int(letter);
    }
}

ProcRow row(uint32_t pid, float cpu, uint64_t rss) {
    ProcRow r;
    r.pid = pid;
    r.cpu = cpu;
    r.rss = rss;
    return r;
}

// Takes the rows by value, so the caller's list keeps its order and can be sorted again with
// another key.
std::vector<uint32_t> sorted_pids(std::vector<ProcRow> rows, SortKey key, bool desc) {
    sort_rows(rows, key, desc);
    std::vector<uint32_t> pids;
    for (auto& r : rows) pids.push_back(r.pid);
    return pids;
}

TEST(SortRows, EveryKeyAndDirectionWithAscendingPidTies) {
    // Ties on CPU (5, 9, 3) and on memory (5, 7), given out of pid order.
    std::vector<ProcRow> rows = {row(9, 10.0f, 100), row(3, 10.0f, 300), row(5, 50.0f, 200),
                                 row(7, 0.0f, 200),  row(1, 2.5f, 1000), row(4, 0.25f, 50)};
    // Pids 3 and 9 share a CPU figure of 10 and stand as 3, 9 whichever way the figures run;
    // reversing a finished ascending list would wrongly give 9, 3. The same holds for 5 and 7 on
    // memory.
    struct Case {
        SortKey key;
        bool desc;
        std::vector<uint32_t> pids;
    } cases[] = {
        {SortKey::Cpu, true, {5, 3, 9, 1, 4, 7}},
        {SortKey::Cpu, false, {7, 4, 1, 3, 9, 5}},
        {SortKey::Mem, true, {1, 3, 5, 7, 9, 4}},
        {SortKey::Mem, false, {4, 9, 5, 7, 3, 1}},
        {SortKey::Pid, true, {9, 7, 5, 4, 3, 1}},
        {SortKey::Pid, false, {1, 3, 4, 5, 7, 9}},
    };
    for (const auto& c : cases) {
        EXPECT_THAT(sorted_pids(rows, c.key, c.desc), ElementsAreArray(c.pids))
            << "key " << int(c.key) << " desc " << c.desc;
    }
    // Memory compares bytes, not a rounded percentage.
    EXPECT_THAT(sorted_pids({row(1, 0, 1000001), row(2, 0, 1000002)}, SortKey::Mem, true), ElementsAreArray({2, 1}));
}

TEST(SortRows, SmallListsAndNaN) {
    EXPECT_TRUE(sorted_pids({}, SortKey::Cpu, true).empty());
    EXPECT_THAT(sorted_pids({row(3, 1, 1)}, SortKey::Pid, true), ElementsAreArray({3}));
    // A NaN figure sorts as 0 and the order stays consistent (more than 20 rows: the general path).
    std::vector<ProcRow> rows;
    for (uint32_t pid = 1; pid <= 30; ++pid) {
        // Each third row is NaN and the others run through 0 to 4. Ten NaN rows and the four real
        // zeros (5, 10, 20, 25) thus form one tie of fourteen, to be ordered by pid.
        rows.push_back(row(pid, pid % 3 == 0 ? std::numeric_limits<float>::quiet_NaN() : float(pid % 5), 0));
    }
    auto pids = sorted_pids(rows, SortKey::Cpu, true);
    // Indexed by pid, so 31 slots are needed for pids 1 to 30 and slot 0 stays unused.
    std::vector<ProcRow> by_pid(31);
    for (auto& r : rows) by_pid[r.pid] = r;
    for (std::size_t i = 1; i < pids.size(); ++i) {
        auto key = [&](uint32_t p) { return std::isnan(by_pid[p].cpu) ? 0.0f : by_pid[p].cpu; };
        float a = key(pids[i - 1]), b = key(pids[i]);
        // Each neighbouring pair must be strictly in order, by falling figure or, on a tie, by
        // rising pid; a repeated row would fail as well.
        EXPECT_TRUE(a > b || (a == b && pids[i - 1] < pids[i])) << i;
    }
}

TEST(SortRows, TheShareOrdersAsItsFigureDoes) {
    // The key is the figure's bits made unsigned: fractions, tiny and huge figures and infinity
    // in their places, and -0 equal to 0 (the tie goes by pid).
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<ProcRow> rows = {row(1, 0.5f, 0), row(2, 1e-30f, 0), row(3, -0.0f, 0), row(4, inf, 0),
                                 row(5, 3e38f, 0), row(6, 0.0f, 0),   row(7, 100.0f, 0), row(8, 99.99f, 0)};
    // Pids 3 and 6 hold -0 and 0 and keep that order in both directions. Taken raw, the bits of -0
    // are 0x80000000, above infinity's 0x7F800000, so pid 3 would come out as the largest figure.
    EXPECT_THAT(sorted_pids(rows, SortKey::Cpu, true), ElementsAreArray({4, 5, 7, 8, 1, 2, 3, 6}));
    EXPECT_THAT(sorted_pids(rows, SortKey::Cpu, false), ElementsAreArray({3, 6, 2, 1, 8, 7, 5, 4}));
}

}  // namespace

TEST(OptionalText, AnEmptyTextIsThereAndNoTextIsAbsent) {
    struct Case {
        const char* what;
        OptionalText text;
        bool present;
        std::string shown;  // value_or("-")
    } cases[] = {
        {"a name", "root", true, "root"},
        {"an empty name", SharedText(), true, ""},
        {"an empty string", std::string(), true, ""},
        {"none", std::nullopt, false, "-"},
        {"default", OptionalText(), false, "-"},
    };
    for (const auto& c : cases) {
        // Presence is checked in four ways because they have to agree: has_value, comparison with
        // nullopt, value_or, and comparison with an ordinary optional string. In the last one an
        // absent text must differ even from the "-" shown in its place.
        EXPECT_EQ(c.text.has_value(), c.present) << c.what;
        EXPECT_EQ(c.text == std::nullopt, !c.present) << c.what;
        EXPECT_EQ(c.text.value_or("-"), c.shown) << c.what;
        EXPECT_EQ(c.text == std::optional<std::string>(c.shown), c.present) << c.what;
    }
    EXPECT_NE(OptionalText(""), OptionalText()) << "present and empty is not absent";
    OptionalText reset = "alice";
    reset.reset();
    EXPECT_EQ(reset, std::nullopt);
    EXPECT_THROW(reset.value(), std::bad_optional_access);
}

TEST(BuildProcRow, ThreadsShareTheirProcessCommandText) {
    sys::TaskEntry process = entry(10, "server --port 80");
    // Copying the entry copies the shared pointer to the identity, so process and thread refer to
    // the same command text.
    sys::TaskEntry thread = process;
    thread.pid = 11;
    thread.is_thread = true;
    auto a = build_proc_row(process, USERS);
    auto b = build_proc_row(thread, USERS);
    EXPECT_EQ(a.command, "server --port 80");
    // Compares addresses rather than contents; equal text in two separate buffers would fail.
    EXPECT_EQ(a.command.str().data(), b.command.str().data()) << "one text, not a copy per row";
}

TEST(SortRows, MovesWholeRowsIntoTheReferenceOrder) {
    // Many rows with many ties, checked against a plain stable sort of the rows themselves:
    // every row must arrive whole, none lost or repeated.
    std::vector<ProcRow> rows;
    uint32_t seed = 12345;
    // A small generator giving values from 0 to 32767. The fixed seed repeats the same rows on
    // each run, and the unsigned arithmetic wraps without undefined behaviour.
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
    for (uint32_t i = 0; i < 1000; ++i) {
        // Each row draws its pid from its own band of 5000, so pids are unique and rise with i.
        // Seven CPU figures and four memory sizes among 1000 rows make the ties long.
        ProcRow r = row(next() % 5000 + i * 5000, float(next() % 7), next() % 4);
        // Text tied to the pid exposes a row whose fields were mixed with another's.
        r.command = "cmd" + std::to_string(r.pid);
        rows.push_back(r);
    }
    // In pid order, as the reader gives them (the rows of one figure are in order already), and
    // the other way round.
    auto reversed = rows;
    std::reverse(reversed.begin(), reversed.end());
    for (const auto& given : {rows, reversed}) {
        for (SortKey key : {SortKey::Cpu, SortKey::Mem, SortKey::Pid}) {
            for (bool desc : {true, false}) {
                auto expected = given;
                std::stable_sort(expected.begin(), expected.end(), [&](const ProcRow& a, const ProcRow& b) {
                    auto k = [&](const ProcRow& r) {
                        return key == SortKey::Cpu ? double(r.cpu) : key == SortKey::Mem ? double(r.rss) : double(r.pid);
                    };
                    // The direction turns the figure alone; the pid tie-break below stays
                    // ascending.
                    if (k(a) != k(b)) return desc ? k(a) > k(b) : k(a) < k(b);
                    return a.pid < b.pid;
                });
                auto got = given;
                sort_rows(got, key, desc);
                EXPECT_EQ(got, expected) << int(key) << desc;
            }
        }
    }
}

TEST(SortRows, ManyRowsOfOneFigureAsThreadsComeWherePidsCameRound) {
    // Processes in pid order, each with its threads behind it whose tids came round past the
    // next processes' pids; a few rows with a share. Checked against a plain stable sort, with
    // pids as Linux gives them and with one beyond them.
    for (uint32_t top_pid : {4'194'303u, 4'194'304u}) {
        std::vector<ProcRow> rows;
        for (uint32_t p = 0; p < 1500; ++p) {
            // Process pids run from 100 to 10593 and thread ids from 200000 to 204499, without
            // overlap. The input pids therefore go 100, 200000, 200001, 200002, 107 and so on, a
            // mix of rising runs and drops, although nearly all rows share the figure 0.
            rows.push_back(row(100 + p * 7, p % 97 == 0 ? 3.0f : 0.0f, 1));
            for (uint32_t t = 0; t < 3; ++t) rows.push_back(row(200'000 + p * 3 + t, 0.0f, 1));
        }
        rows.push_back(row(top_pid, 0.0f, 1));
        for (bool desc : {true, false}) {
            auto expected = rows;
            std::stable_sort(expected.begin(), expected.end(), [&](const ProcRow& a, const ProcRow& b) {
                if (a.cpu != b.cpu) return desc ? a.cpu > b.cpu : a.cpu < b.cpu;
                return a.pid < b.pid;
            });
            auto got = rows;
            sort_rows(got, SortKey::Cpu, desc);
            EXPECT_EQ(got, expected) << "top pid " << top_pid << " desc " << desc;
        }
    }
}
