#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "state/interval.hpp"
#include "sys/users.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = sys::UserDirectory::Clock;

// A user database held by the test: answers can be changed, counted and held back.
struct FakeDatabase {
    std::mutex lock;
    std::condition_variable opened;
    std::map<uint32_t, sys::UserAnswer> users;
    std::map<uint32_t, int> asked;
    bool held = false;

    void set(uint32_t uid, sys::UserAnswer answer) {
        std::lock_guard<std::mutex> hold(lock);
        users[uid] = std::move(answer);
    }
    int times_asked(uint32_t uid) {
        std::lock_guard<std::mutex> hold(lock);
        return asked[uid];
    }
    void hold_back(bool on) {
        {
            std::lock_guard<std::mutex> hold(lock);
            held = on;
        }
        opened.notify_all();
    }
};

// The lookup holds the database, which may outlive the test in a thread left stuck in it.
sys::UserDirectory::Lookup lookup_in(std::shared_ptr<FakeDatabase> db) {
    return [db](uint32_t uid) {
        std::unique_lock<std::mutex> hold(db->lock);
        ++db->asked[uid];
        db->opened.wait(hold, [&] { return !db->held; });
        auto it = db->users.find(uid);
        return it == db->users.end() ? sys::UserAnswer{true, std::nullopt} : it->second;
    };
}

std::string name_of(sys::UserDirectory& d, uint32_t uid) {
    const std::string* name = d.find(uid);
    return name ? *name : "-";
}

TEST(UserDirectory, AnswersAreRememberedPerUid) {
    auto db = std::make_shared<FakeDatabase>();
    db->set(0, {true, "root"});
    db->set(1000, {true, "alice"});
    sys::UserDirectory d(lookup_in(db));

    // Unknown until the answers come, then known; each uid is asked once however often it is looked for.
    EXPECT_EQ(name_of(d, 1000), "-");
    EXPECT_EQ(name_of(d, 0), "-");
    EXPECT_EQ(name_of(d, 4242), "-");
    d.wait(5s);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(name_of(d, 1000), "alice");
        EXPECT_EQ(name_of(d, 0), "root");
        EXPECT_EQ(name_of(d, 4242), "-");  // no such user
        d.update(false, Clock::now());
    }
    for (uint32_t uid : {0u, 1000u, 4242u}) EXPECT_EQ(db->times_asked(uid), 1) << uid;
}

TEST(UserDirectory, AskedAgainOnChangeOrWhenAged) {
    auto db = std::make_shared<FakeDatabase>();
    db->set(1000, {true, "alice"});
    sys::UserDirectory d(lookup_in(db));
    const auto t0 = Clock::now();
    d.update(false, t0);
    d.find(1000);
    d.find(4242);
    d.wait(5s);
    ASSERT_EQ(name_of(d, 1000), "alice");

    // The file changed: every uid is asked again, and the old name shows until the new one comes.
    db->set(1000, {true, "alicia"});
    db->hold_back(true);
    d.update(true, t0 + 1s);
    EXPECT_EQ(name_of(d, 1000), "alice");
    db->hold_back(false);
    d.wait(5s);
    EXPECT_EQ(name_of(d, 1000), "alicia");
    EXPECT_EQ(name_of(d, 4242), "-");
    EXPECT_EQ(db->times_asked(1000), 2);
    EXPECT_EQ(db->times_asked(4242), 2);

    // An absent user is asked again sooner than a known name.
    db->set(4242, {true, "dyn4242"});
    d.update(false, t0 + 1s + sys::UserDirectory::UNKNOWN_FOR);
    d.wait(5s);
    EXPECT_EQ(name_of(d, 4242), "dyn4242");
    EXPECT_EQ(db->times_asked(1000), 2);
    d.update(false, t0 + 1s + sys::UserDirectory::KNOWN_FOR);
    d.wait(5s);
    EXPECT_EQ(db->times_asked(1000), 3);

    // A source that cannot answer keeps the name known before.
    db->set(1000, {false, std::nullopt});
    d.update(true, t0 + 2 * sys::UserDirectory::KNOWN_FOR);
    d.wait(5s);
    EXPECT_EQ(db->times_asked(1000), 4);
    EXPECT_EQ(name_of(d, 1000), "alicia");

    // A uid not looked for during a whole period is forgotten, not asked again.
    d.update(false, t0 + 4 * sys::UserDirectory::KNOWN_FOR);
    d.wait(5s);
    d.update(false, t0 + 6 * sys::UserDirectory::KNOWN_FOR);
    d.wait(5s);
    EXPECT_EQ(db->times_asked(1000), 5);
}

// A user renamed in a source other than /etc/passwd (LDAP, extrausers): the file does not change,
// so only the age of the answer brings the new name. At the slowest refresh it shows within a minute.
TEST(UserDirectory, ARenameInAnotherSourceShowsWithinAMinute) {
    auto db = std::make_shared<FakeDatabase>();
    db->set(1000, {true, "alice"});
    sys::UserDirectory d(lookup_in(db));
    const auto t0 = Clock::now();
    d.update(false, t0);
    d.find(1000);
    d.wait(5s);
    ASSERT_EQ(name_of(d, 1000), "alice");

    db->set(1000, {true, "alicia"});
    const auto step = std::chrono::milliseconds(app::INTERVAL_MS_MAX);
    std::optional<Clock::duration> shown_after;
    for (auto t = t0 + step; t <= t0 + 10min; t += step) {
        d.update(false, t);  // a refresh: takes the answers that came, asks what has aged
        if (name_of(d, 1000) == "alicia") {
            shown_after = t - t0;
            break;
        }
        d.wait(5s);  // the lookup answers before the next refresh
    }
    ASSERT_TRUE(shown_after.has_value());
    EXPECT_LE(*shown_after, 60s);
}

TEST(UserDirectory, AStuckSourceHoldsNothingUp) {
    auto db = std::make_shared<FakeDatabase>();
    db->set(1, {true, "daemon"});
    db->hold_back(true);
    {
        sys::UserDirectory d(lookup_in(db));
        d.find(1);
        d.find(2);
        auto before = Clock::now();
        d.wait(100ms);
        EXPECT_LT(Clock::now() - before, 5s);
        EXPECT_EQ(name_of(d, 1), "-");
        // The stuck uid is not asked again while its question is out, so no lookups pile up.
        d.update(true, Clock::now() + sys::UserDirectory::KNOWN_FOR);
        EXPECT_EQ(db->times_asked(1), 1);
        EXPECT_EQ(db->times_asked(2), 0);  // queued behind it
    }  // destroyed while the lookup is stuck: must not wait for it
    db->hold_back(false);
}

TEST(UserDirectory, SystemDatabaseAgreesWithGetpwuid) {
    for (uid_t uid : {uid_t{0}, ::getuid(), uid_t{4'000'000'000u}}) {
        struct passwd* pw = ::getpwuid(uid);
        sys::UserAnswer answer = sys::lookup_user(uid);
        EXPECT_TRUE(answer.ok) << uid;
        EXPECT_EQ(answer.name.value_or("-"), pw ? pw->pw_name : "-") << uid;
    }
    sys::UserTable table;
    table.reload("/");
    table.find(0);
    table.wait(5s);
    ASSERT_NE(table.find(0), nullptr);
    EXPECT_EQ(*table.find(0), ::getpwuid(0)->pw_name);
}

// A scratch root whose etc/passwd can be rewritten in place (same inode) with its old times put back.
class PasswdRoot : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = ::testing::TempDir() + "gravlen-users-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        std::filesystem::create_directories(root_ / "etc");
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    std::string root() const { return root_.string(); }
    std::string passwd() const { return (root_ / "etc/passwd").string(); }
    void write(const std::string& text) const { std::ofstream(passwd(), std::ios::trunc) << text; }
    // Writes `text` over the file and restores its modification time: the same file to a stat.
    void write_keeping_times(const std::string& text) const {
        struct stat st{};
        ASSERT_EQ(::stat(passwd().c_str(), &st), 0);
        write(text);
        timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, passwd().c_str(), times, 0), 0);
    }
    void touch_later() const {
        struct stat st{};
        ASSERT_EQ(::stat(passwd().c_str(), &st), 0);
        timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 1, st.st_mtim.tv_nsec}};
        ASSERT_EQ(::utimensat(AT_FDCWD, passwd().c_str(), times, 0), 0);
    }

    std::filesystem::path root_;
};

std::string name_in(sys::UserTable& t, uint32_t uid) {
    const std::string* name = t.find(uid);
    return name ? *name : "-";
}

TEST_F(PasswdRoot, ReadAgainOnlyWhenTheFileChanged) {
    struct Case {
        const char* what;
        std::string first, second;  // the second of the same size
    } cases[] = {
        {"a table", "alice:x:1000:1000::/:/bin/sh\n", "bobby:x:1000:1000::/:/bin/sh\n"},
        {"no valid line", "# nothing but a comment here\n", "bobby:x:1000:1000::/:/bin/sh\n"},
    };
    for (const Case& c : cases) {
        write(c.first);
        sys::UserTable table;
        table.reload(root());
        const std::string before = name_in(table, 1000);

        // Rewritten behind a stat that sees no change: the table must come from the first read.
        write_keeping_times(c.second);
        table.reload(root());
        EXPECT_EQ(name_in(table, 1000), before) << c.what;

        // A newer time is a change.
        touch_later();
        table.reload(root());
        EXPECT_EQ(name_in(table, 1000), "bobby") << c.what;
    }

    // A file that goes away empties the table; one that comes back is read.
    std::filesystem::remove(passwd());
    sys::UserTable table;
    table.reload(root());
    EXPECT_EQ(name_in(table, 1000), "-");
    write("carol:x:1000:1000::/:/bin/sh\n");
    table.reload(root());
    EXPECT_EQ(name_in(table, 1000), "carol");
}

}  // namespace
