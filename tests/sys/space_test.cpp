// The disk-space reader against real mounts and real limits: its workers outlive the passes, a
// dead FUSE mount beside healthy ones holds none of them up, and under a task limit, where no
// worker can be had, the local disks are still measured.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sys/mounts.hpp"

namespace fs = std::filesystem;
using Answer = sys::SpaceReader::Answer;

namespace {

const std::string TREE = std::string(GRAVLEN_FIXTURES) + "/proc-tree";

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// This process's threads: id and name.
std::map<std::string, std::string> threads() {
    std::map<std::string, std::string> out;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string comm = slurp(task.path() / "comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        out[task.path().filename().string()] = comm;
    }
    return out;
}

std::size_t named(const std::map<std::string, std::string>& tasks, const std::string& name) {
    std::size_t n = 0;
    for (const auto& [tid, comm] : tasks) n += comm == name;
    return n;
}

// The checks of a test that runs in a child process of its own (a mount namespace, a task
// limit): failures are written to a pipe and reported by the parent.
class Child {
public:
    explicit Child(int fd) : fd_(fd) {}
    void check(bool ok, const std::string& what) {
        if (!ok) say(what + "\n");
    }
    [[noreturn]] void skip(const std::string& why) {
        say(why);
        ::_exit(77);
    }
    [[noreturn]] void end() { ::_exit(failed_ ? 1 : 0); }

private:
    void say(const std::string& text) {
        failed_ = true;
        (void)!::write(fd_, text.data(), text.size());
    }
    int fd_;
    bool failed_ = false;
};

// Runs `body` in a forked child (single-threaded, as a fork is) and turns its report into the
// test's outcome. A child that hangs is ended by an alarm.
void in_child(const std::function<void(Child&)>& body) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(pipe_fds[0]);
        ::alarm(30);
        Child child(pipe_fds[1]);
        body(child);
        child.end();
    }
    ::close(pipe_fds[1]);
    std::string report;
    char buf[512];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << report;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "child killed by " + std::string(strsignal(WTERMSIG(status))) : "child failed") << "\n"
        << report;
}

uint64_t total_bytes(const std::string& path) {
    struct statvfs st{};
    if (::statvfs(path.c_str(), &st) != 0) return 0;
    return sys::block_bytes(st.f_blocks, st.f_frsize);
}

bool can_make_thread() {
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr) != 0) return false;
    ::pthread_join(thread, nullptr);
    return true;
}

// A limit at which this process can make no task: a pids cgroup of the test's own whose
// pids.max is the one task that joins it, or, where no such cgroup can be made, RLIMIT_NPROC of
// 1 as a user that runs nothing else. Made by the parent, entered by the child.
class TaskLimit {
public:
    TaskLimit() {
        if (::geteuid() != 0) return;
        // v1: the pids hierarchy; v2: the unified one, when the test's cgroup hands pids down.
        std::ifstream in("/proc/self/cgroup");
        std::string line;
        while (std::getline(in, line)) {
            auto a = line.find(':'), b = line.find(':', a + 1);
            if (a == std::string::npos || b == std::string::npos) continue;
            std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
            fs::path base;
            if (controllers == "pids") base = fs::path("/sys/fs/cgroup/pids") / path.substr(1);
            else if (controllers.empty() && slurp("/sys/fs/cgroup/cgroup.controllers").find("pids") != std::string::npos)
                base = fs::path("/sys/fs/cgroup") / path.substr(1);
            else continue;
            fs::path dir = base / ("gravlen-test-" + std::to_string(::getpid()));
            std::error_code ec;
            if (!fs::create_directory(dir, ec)) continue;
            if (fs::exists(dir / "pids.max") && std::ofstream(dir / "pids.max") << "1") {
                cgroup_ = dir;
                return;
            }
            fs::remove(dir, ec);
        }
    }
    ~TaskLimit() {
        if (cgroup_.empty()) return;
        // The child has been reaped, but its cgroup may take a moment to empty.
        for (int i = 0; i < 100 && ::rmdir(cgroup_.c_str()) != 0 && errno == EBUSY; ++i) ::usleep(10'000);
    }
    TaskLimit(const TaskLimit&) = delete;
    TaskLimit& operator=(const TaskLimit&) = delete;

    // In the child: under the limit from now on, or skipped with the reason.
    void enter(Child& child) const {
        if (!cgroup_.empty()) {
            std::ofstream(cgroup_ / "cgroup.procs") << ::getpid();
        } else {
            // A uid no one uses: the limit counts that user's tasks, and this is the only one.
            const uid_t nobody_else = 2'000'000'000u + static_cast<uid_t>(::getpid() % 100'000);
            const rlimit one{1, 1};
            if (::setrlimit(RLIMIT_NPROC, &one) != 0 || ::setresgid(nobody_else, nobody_else, nobody_else) != 0 ||
                ::setresuid(nobody_else, nobody_else, nobody_else) != 0) {
                child.skip("neither a pids cgroup nor RLIMIT_NPROC as another user can be had here (needs root)");
            }
        }
        if (can_make_thread()) child.skip("the task limit does not stop thread creation on this machine");
    }

private:
    fs::path cgroup_;
};

}  // namespace

TEST(SpaceReaderWorkers, PassesMakeNoThreadOnceTheWorkerIsThere) {
    sys::SpaceReader space;
    const std::vector<std::string> paths = {"/", TREE, TREE + "/absent", "/"};
    ASSERT_EQ(space.read(paths)[0].kind, Answer::Ok);
    const auto before = threads();
    // One long-lived worker, waiting between passes under a name of its own.
    EXPECT_EQ(named(before, "statvfs-idle"), 1u);
    EXPECT_EQ(named(before, "statvfs"), 0u);
    for (int pass = 0; pass < 50; ++pass) {
        auto answers = space.read(paths);
        ASSERT_EQ(answers.size(), paths.size());
        EXPECT_EQ(answers[0].kind, Answer::Ok);
        EXPECT_EQ(answers[1].kind, Answer::Ok);
        EXPECT_EQ(answers[2].kind, Answer::Failed);
        EXPECT_EQ(answers[3].kind, Answer::Ok);
        EXPECT_EQ(answers[0].total, total_bytes("/"));
    }
    // The very same threads: none made, none ended.
    EXPECT_EQ(threads(), before);
}

TEST(SpaceReaderWorkers, DeadFuseMountBesideHealthyOnesHoldsNoneOfThemUp) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a FUSE filesystem needs root";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse on this machine";
    std::string scratch = (fs::temp_directory_path() / "gravlen-space-XXXXXX").string();
    ASSERT_NE(::mkdtemp(scratch.data()), nullptr);
    in_child([&](Child& child) {
        // A private mount namespace: the machine's own table is never touched.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            child.skip("no private mount namespace can be made here");
        const std::string dead = scratch + "/dead", late = scratch + "/late";
        if (::mount("scratch", scratch.c_str(), "tmpfs", 0, nullptr) != 0 || ::mkdir(dead.c_str(), 0755) != 0 ||
            ::mkdir(late.c_str(), 0755) != 0)
            child.skip("no tmpfs for the mount points");
        // A FUSE filesystem whose descriptor is held and never read: every request waits for ever.
        auto mount_dead = [&](const std::string& at) {
            int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
            std::string options = "fd=" + std::to_string(fuse) + ",rootmode=40000,user_id=0,group_id=0";
            return fuse >= 0 && ::mount("dead", at.c_str(), "fuse.dead", 0, options.c_str()) == 0;
        };
        if (!mount_dead(dead)) child.skip("no FUSE filesystem can be mounted here");

        sys::SpaceReader space;
        // The dead mount first: what waits behind it goes to another worker within the pass.
        const std::vector<std::string> paths = {dead, "/", scratch, late};
        auto answers = space.read(paths);
        child.check(answers[0].kind == Answer::Pending, "the dead mount answered");
        for (std::size_t i = 1; i < paths.size(); ++i)
            child.check(answers[i].kind == Answer::Ok, paths[i] + " did not answer in the first pass");
        child.check(answers[1].total == total_bytes("/"), "/ reads another total than statvfs");
        // One thread stays in the dead query, one takes the passes.
        auto tasks = threads();
        child.check(named(tasks, "statvfs") == 1 && named(tasks, "statvfs-idle") == 1,
                    "threads after the first pass: " + std::to_string(tasks.size()));

        // A second dead mount over a healthy one, as a mount point goes bad while listed.
        if (!mount_dead(late)) child.skip("no second FUSE mount");
        space.read(paths);  // its worker is caught in it at the end of the queue
        space.read(paths);  // and is left to it at the next pass
        const auto stuck = threads();
        child.check(named(stuck, "statvfs") == 2 && named(stuck, "statvfs-idle") == 1,
                    "threads once both mounts are stuck: " + std::to_string(stuck.size()));
        for (int pass = 0; pass < 20; ++pass) {
            answers = space.read(paths);
            child.check(answers[0].kind == Answer::Pending && answers[3].kind == Answer::Pending,
                        "a dead mount answered");
            child.check(answers[1].kind == Answer::Ok && answers[2].kind == Answer::Ok,
                        "a healthy mount went unanswered beside the dead ones at pass " + std::to_string(pass));
        }
        // The stuck queries are not asked again, and the passes make no thread.
        child.check(threads() == stuck, "threads changed over the passes");
        // Destruction does not wait for the stuck queries (the alarm would end a child that did).
    });
    std::error_code ec;
    fs::remove(scratch, ec);
}

TEST(SpaceReaderTaskLimit, LocalDisksAreAskedInPlaceWhenNoWorkerCanBeHad) {
    TaskLimit limit;
    in_child([&](Child& child) {
        const uint64_t root_total = total_bytes("/");
        limit.enter(child);
        sys::SpaceReader space;
        // The root filesystem as the mount table gives it (a local disk here?) and a path that is
        // not marked local, which only a worker would ask.
        const auto answers = space.read({"/", TREE, "/"}, {true, false, true});
        child.check(answers[0].kind == Answer::Ok && answers[0].total == root_total,
                    "/ not measured in place: kind " + std::to_string(answers[0].kind));
        child.check(answers[1].kind == Answer::Pending, "a path not marked local was asked without a worker");
        child.check(answers[2].kind == Answer::Ok, "the second listing of / went unanswered");
        const auto tasks = threads();
        child.check(named(tasks, "statvfs") + named(tasks, "statvfs-idle") == 0, "a worker was made under the limit");

        // The disk list: the root filesystem with its real size whenever it is a local disk.
        std::string text;
        std::ifstream in("/proc/self/mounts");
        std::string line;
        bool root_local = false;
        while (std::getline(in, line)) {
            for (const auto& e : sys::parse_mounts(line)) {
                if (e.mount_point == "/") root_local = sys::is_local_disk(e);
            }
        }
        if (!root_local) child.skip("/ is no local disk here: it keeps its last figure, which is none");
        bool found = false;
        for (const auto& disk : sys::list_disks("/", space)) {
            if (disk.mount_point != "/") continue;
            found = true;
            child.check(disk.measured && disk.total == root_total && disk.available > 0,
                        "/ listed with " + std::to_string(disk.total) + " bytes");
        }
        child.check(found, "/ is not in the disk list");
    });
}

TEST(SpaceReaderTaskLimit, AWorkerMadeBeforeTheLimitKeepsAnsweringEverything) {
    TaskLimit limit;
    in_child([&](Child& child) {
        sys::SpaceReader space;
        child.check(space.read({TREE})[0].kind == Answer::Ok, "no answer before the limit");
        limit.enter(child);
        // Paths not marked local are only ever asked by a worker: answers prove it needs no new
        // thread from pass to pass.
        for (int pass = 0; pass < 20; ++pass) {
            const auto answers = space.read({TREE, "/"});
            child.check(answers[0].kind == Answer::Ok && answers[1].kind == Answer::Ok,
                        "unanswered under the limit at pass " + std::to_string(pass));
        }
    });
}

TEST(LocalDisk, ADeviceNodeBehindItAndNoDaemonOrServer) {
    struct Case {
        const char *device, *type;
        bool local;
    } cases[] = {
        {"/dev/vda", "ext4", true},
        {"/dev/mapper/vg-home", "xfs", true},
        {"/dev/root", "ext4", true},
        {"/dev/nvme0n1p2", "btrfs", true},
        {"overlay", "overlay", true},  // a container's root
        {"rpool/ROOT/debian", "zfs", true},
        {"/dev/sdb1", "fuseblk", false},  // ntfs-3g: a daemon answers
        {"sshfs#me@host:", "fuse.sshfs", false},
        {"/dev/sda1", "fuse", false},
        {"server:/export", "nfs4", false},
        {"//server/share", "cifs", false},
        {"/dev/sdc", "gfs2", false},  // a cluster's lock manager answers
        {"myfs", "virtiofs", false},
        {"10.0.0.1:6789:/", "ceph", false},
        {"none", "ext4", false},  // no device node to tell
        {"", "ext4", false},
    };
    for (const auto& c : cases) EXPECT_EQ(sys::is_local_disk({c.device, "/mnt", c.type}), c.local) << c.device << " " << c.type;
}
