/*
 * Checks the readers of machine-wide figures: processor ticks, memory, load, host name, mounts and
 * users. Pure parsers get their text inline, while the readers take a root directory and are
 * pointed at one of two fixture trees, one of them lacking some of the data so that the fallbacks
 * show. Disk space and the kernel's host name come from the running machine, so those checks
 * compare with a live value or only ask for more than zero. The stateful parts, the processor
 * meter, the disk list and the user table, are checked for what a repeated or failed read does to
 * earlier results.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <sys/utsname.h>

#include "sys/cpu.hpp"
#include "sys/host.hpp"
#include "sys/memory.hpp"
#include "sys/mounts.hpp"
#include "sys/text.hpp"
#include "sys/users.hpp"

using ::testing::ElementsAre;
using ::testing::Field;

namespace {

const std::string TREE = std::string(GRAVLEN_FIXTURES) + "/proc-tree";
const std::string BARE = std::string(GRAVLEN_FIXTURES) + "/proc-bare";

TEST(CpuTicks, BusyLeavesOutIdleAndIowait) {
    // Busy is 10+1+5+2+3+4 = 25, and total adds idle 100 and iowait 7 to make 132. The closing
    // pair of 9s is guest time, which the kernel already counts in user and nice, so adding it
    // would count it twice.
    auto r = sys::parse_proc_stat("cpu  10 1 5 100 7 2 3 4 9 9\ncpu0 10 1 5 100 7 2 3 4 9 9\ncpu1 1 1 1 1\nintr 5\n");
    EXPECT_EQ(r.all.busy, 25u);
    EXPECT_EQ(r.all.total, 132u);
    ASSERT_EQ(r.per_cpu.size(), 2u);
    EXPECT_EQ(r.per_cpu[1].busy, 3u);  // a short line counts what it has
    EXPECT_EQ(r.per_cpu[1].total, 4u);
}

TEST(CpuTicks, UsageBetweenReadings) {
    // Ticks are given as {busy, total}, and usage is the busy difference over the total
    // difference: 50 of 200 is 25%. The last row would give 90 of 50, or 180%, and is capped.
    // Counters that step back must give 0, not a wrapped unsigned difference.
    struct Case {
        sys::CpuTicks a, b;
        float pct;
    } cases[] = {
        {{0, 0}, {50, 200}, 25.0f},
        {{10, 100}, {10, 100}, 0.0f},   // no ticks passed
        {{50, 200}, {40, 150}, 0.0f},   // counters stepped back
        {{0, 100}, {90, 150}, 100.0f},  // never above 100
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(sys::cpu_usage(c.a, c.b), c.pct);
}

TEST(CpuMeter, ComparesWithThePreviousReading) {
    sys::CpuMeter meter(TREE);
    auto usage = meter.refresh();  // the file does not change: no ticks passed
    EXPECT_EQ(usage.total, 0.0f);
    EXPECT_THAT(usage.per_cpu, ElementsAre(0.0f, 0.0f));
}

TEST(MemInfo, KilobytesBecomeBytes) {
    auto m = sys::read_meminfo(TREE);
    // The ull suffix keeps the product in 64 bits; 16000000 * 1024 does not fit in a 32-bit int.
    EXPECT_EQ(m.total, 16000000ull * 1024);
    EXPECT_EQ(m.available, 8000000ull * 1024);
    EXPECT_EQ(m.free, 2000000ull * 1024);
    EXPECT_EQ(m.swap_total, 4000000ull * 1024);
    EXPECT_EQ(m.swap_free, 3000000ull * 1024);

    auto bare = sys::read_meminfo(BARE);
    EXPECT_EQ(bare.swap_total, 0u);
    EXPECT_EQ(bare.swap_free, 0u);
    // Without MemAvailable the free figure stands in.
    EXPECT_EQ(sys::parse_meminfo("MemTotal: 10 kB\nMemFree: 4 kB\n").available, 4096u);
}

TEST(HostFiles, ReadOrFallBack) {
    EXPECT_EQ(sys::read_load_avg(TREE), (std::array<double, 3>{0.52, 1.25, 2.0}));
    EXPECT_EQ(sys::read_uptime_secs(TREE), 10000u);
    EXPECT_EQ(sys::read_hostname(TREE), "fixture-host");

    EXPECT_EQ(sys::read_load_avg(BARE), (std::array<double, 3>{0, 0, 0}));
    // The task count behind the slash, or 0.
    EXPECT_EQ(sys::loadavg_tasks("0.52 1.25 2.00 3/1234 5678\n"), 1234u);
    // No slash, or no digits right behind it, gives 0.
    EXPECT_EQ(sys::loadavg_tasks("0.52 1.25 2.00 3"), 0u);
    EXPECT_EQ(sys::loadavg_tasks("0.52 1.25 2.00 3/ 5678"), 0u);
    // And the last pid handed out behind it.
    EXPECT_EQ(sys::loadavg_last_pid("0.52 1.25 2.00 3/1234 5678\n"), 5678u);
    EXPECT_EQ(sys::loadavg_last_pid("0.52 1.25 2.00 3/1234"), 0u);
    // A number too large for a pid gives 0, not its low bits.
    EXPECT_EQ(sys::loadavg_last_pid("0.52 1.25 2.00 3/1234 99999999999"), 0u);
    // A root without the file (no /proc mounted) still has the kernel's name, through uname.
    struct utsname uts{};
    // The name from uname is the expected value below, so the test cannot go on without it.
    ASSERT_EQ(::uname(&uts), 0);
    EXPECT_EQ(sys::read_hostname(BARE), std::string(uts.nodename));
    EXPECT_EQ(sys::read_hostname(GRAVLEN_FIXTURES "/no-such-root"), std::string(uts.nodename));
    EXPECT_EQ(sys::read_uptime_secs(GRAVLEN_FIXTURES "/no-such-root"), 0u);

    EXPECT_EQ(sys::read_pid_max(TREE), 4194304u);  // systemd's value on 64-bit machines
    // 0 means the limit is not known.
    EXPECT_EQ(sys::read_pid_max(BARE), 0u);
}

TEST(Mounts, EscapesAreDecoded) {
    // An escape is a backslash and three octal digits: \040 is 32, a space. With only two digits
    // the text stays as it is.
    EXPECT_EQ(sys::decode_mount_field("/home/my\\040disk"), "/home/my disk");
    EXPECT_EQ(sys::decode_mount_field("a\\011b\\012c\\134d"), "a\tb\nc\\d");
    EXPECT_EQ(sys::decode_mount_field("trailing\\04"), "trailing\\04");
    // The line must be split before its fields are decoded, or the space from \040 would cut the
    // mount point to "/a". Lines with too few fields are dropped.
    auto mounts = sys::parse_mounts("dev /a\\040b ext4 rw 0 0\nshort line\n\n");
    ASSERT_EQ(mounts.size(), 1u);
    EXPECT_EQ(mounts[0].mount_point, "/a b");
}

// Device and mount point are matched as plain prefixes, with no need for a slash after them:
// "/proc-like" goes out with "/proc", and "sunrpcx" with "sunrpc". "/run/media" is the exception
// to "/run" and must be let through before that rule applies.
TEST(Mounts, ExclusionRules) {
    struct Case {
        const char *device, *mount_point, *type;
        bool excluded;
    } cases[] = {
        {"/dev/vda", "/", "ext4", false},
        {"/dev/vdh", "/run/media/usb", "ext4", false},
        {"/dev/vdg", "/run/user/1000", "ext4", true},
        {"/dev/vdg", "/run", "ext4", true},
        {"/dev/vde", "/sysroot", "ext4", true},
        {"/dev/vdf", "/proc-like", "ext4", true},
        {"sunrpc", "/var/lib/nfs", "ext4", true},
        {"sunrpcx", "/srv", "ext4", true},
        {"xsunrpc", "/srv", "ext4", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sys::is_excluded_mount({c.device, c.mount_point, c.type}), c.excluded) << c.mount_point;
    }
    for (const char* type : {"rootfs", "sysfs", "proc", "tmpfs", "devtmpfs", "cgroup", "cgroup2", "pstore", "squashfs",
                             "rpc_pipefs", "iso9660", "nfs", "nfs4", "cifs"}) {
        EXPECT_TRUE(sys::is_excluded_mount({"dev", "/mnt", type})) << type;
    }
    // Types are compared whole, unlike the prefixes above, so "nfs" does not take "nfs3" with it.
    EXPECT_FALSE(sys::is_excluded_mount({"dev", "/mnt", "nfs3"}));
}

TEST(Mounts, DiskListKeepsReadableMountsInOrder) {
    auto disks = sys::list_disks(TREE);
    // "/absent" has no directory in the tree, so its space cannot be read.
    EXPECT_THAT(disks, ElementsAre(Field(&sys::Disk::mount_point, "/"), Field(&sys::Disk::mount_point, "/home/my disk"),
                                   Field(&sys::Disk::mount_point, "/data"),
                                   Field(&sys::Disk::mount_point, "/run/media/usb")));
    EXPECT_EQ(disks[2].fs_type, "xfs");
    // The size is that of the file system holding the fixtures, so no exact figure can be
    // expected.
    EXPECT_GT(disks[0].total, 0u);
}

TEST(Mounts, FailedRefreshKeepsThePreviousFigure) {
    // "/gone" does not exist under the tree, so its read fails and 42 must survive. The total of 0
    // on "/" is a marker: a fresh reading would replace it with a positive number.
    std::vector<sys::Disk> disks = {{"/gone", "ext4", 100, 42}, {"/", "ext4", 0, 0}};
    sys::refresh_disk_space(TREE, disks);
    EXPECT_EQ(disks[0].available, 42u);
    EXPECT_GT(disks[1].available, 0u);
    EXPECT_EQ(disks[1].total, 0u);  // totals are not read again
}

TEST(Mounts, UnmeasuredMountTakesItsTotalFromTheFirstAnswer) {
    // A mount that did not answer at start-up: no figures until it does.
    std::vector<sys::Disk> disks = {{"/", "ext4", 0, 0, false}, {"/gone", "ext4", 0, 0, false}};
    sys::refresh_disk_space(TREE, disks);
    EXPECT_TRUE(disks[0].measured);
    EXPECT_GT(disks[0].total, 0u);
    EXPECT_GT(disks[0].available, 0u);
    EXPECT_FALSE(disks[1].measured);
    EXPECT_EQ(disks[1].total, 0u);
}

TEST(Mounts, SpaceReaderAnswersEachPathOnceEvenWhenListedTwice) {
    sys::SpaceReader space;
    // Answers come back by position, one for each path given, so both "/" entries must be filled.
    // The paths are used as they stand, with no root put in front.
    auto answers = space.read({"/", TREE + "/absent", "/"});
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].kind, sys::SpaceReader::Answer::Ok);
    EXPECT_EQ(answers[1].kind, sys::SpaceReader::Answer::Failed);
    EXPECT_EQ(answers[2].kind, sys::SpaceReader::Answer::Ok);
    EXPECT_EQ(answers[0].total, answers[2].total);
    // A second pass asks again.
    EXPECT_EQ(space.read({"/"})[0].kind, sys::SpaceReader::Answer::Ok);
}

// UINT64_MAX / 4096 is 2^52 - 1, the most 4096-byte blocks whose bytes still fit. One more makes
// 2^64, which would wrap to 0 and show a huge disk as empty.
TEST(Mounts, BlockBytesSaturate) {
    struct Case {
        uint64_t blocks, size, bytes;
    } cases[] = {
        {0, 4096, 0},
        {1000, 4096, 4'096'000},
        {UINT64_MAX / 4096, 4096, UINT64_MAX / 4096 * 4096},
        {UINT64_MAX / 4096 + 1, 4096, UINT64_MAX},
        {UINT64_MAX, UINT64_MAX, UINT64_MAX},
        {UINT64_MAX, 1, UINT64_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(sys::block_bytes(c.blocks, c.size), c.bytes) << c.blocks << " x " << c.size;
}

// An entry needs a name and a numeric uid that fits its type; "bare:x:7" shows that nothing after
// the uid is required. The last line counts even without a newline.
TEST(Users, BrokenLinesAreSkipped) {
    auto users = sys::parse_passwd(
        "root:x:0:0:root:/root:/bin/bash\n"
        "broken line without colons\n"
        ":x:5:5::/:/bin/sh\n"
        "nouid:x:abc:1::/:/bin/sh\n"
        "huge:x:99999999999:1::/:/bin/sh\n"
        "short:x\n"
        "bare:x:7\n"
        "alice:x:1000:1000:Alice:/home/alice:/bin/bash");
    EXPECT_THAT(users, ElementsAre(sys::User{"root", 0}, sys::User{"bare", 7}, sys::User{"alice", 1000}));
}

TEST(Users, FirstEntryForAUidWins) {
    sys::UserTable table;
    table.reload(TREE);
    // find returns a null pointer for an unknown uid, so this is checked before the result is
    // dereferenced.
    ASSERT_NE(table.find(0), nullptr);
    EXPECT_EQ(*table.find(0), "root");  // not the later "toor"
    EXPECT_EQ(*table.find(1000), "alice");
    EXPECT_EQ(table.find(4242), nullptr);

    // A reload replaces the whole table even when nothing can be read; entries from the earlier
    // root must not linger.
    table.reload(BARE);  // no passwd at all
    EXPECT_TRUE(table.users().empty());
    EXPECT_EQ(table.find(0), nullptr);
}

}  // namespace
