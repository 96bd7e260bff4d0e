#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base/fd.hpp"
#include "base/line.hpp"
#include "base/number.hpp"
#include "base/path.hpp"

namespace {

TEST(Decimal, TakeAndParse) {
    struct Case {
        std::string in;
        std::optional<uint64_t> taken;
        std::string rest;  // what take_u64 leaves
        std::optional<uint64_t> whole;
    } cases[] = {
        {"42", 42, "", 42},
        {"007 x", 7, " x", std::nullopt},
        {"18446744073709551615", UINT64_MAX, "", UINT64_MAX},
        {"18446744073709551616", std::nullopt, "18446744073709551616", std::nullopt},  // too large
        {"", std::nullopt, "", std::nullopt},
        {"-1", std::nullopt, "-1", std::nullopt},
        {"+1", std::nullopt, "+1", std::nullopt},
        {" 1", std::nullopt, " 1", std::nullopt},
    };
    for (const auto& c : cases) {
        std::string_view text = c.in;
        EXPECT_EQ(base::take_u64(text), c.taken) << c.in;
        EXPECT_EQ(text, c.rest) << c.in;
        EXPECT_EQ(base::parse_u64(c.in), c.whole) << c.in;
    }
}

TEST(Decimal, Writes) {
    for (uint64_t v : {uint64_t{0}, uint64_t{7}, uint64_t{10}, uint64_t{65535}, uint64_t{4294967296}, UINT64_MAX}) {
        std::string out = "x";
        base::append_decimal(out, v);
        // Not "x" + string: g++ 12 at -O3 warns, wrongly, of an overlapping copy (-Wrestrict).
        EXPECT_EQ(out, std::string("x").append(std::to_string(v)));
        char buf[base::MAX_DECIMAL_DIGITS];
        EXPECT_EQ(std::string(buf, base::write_decimal(buf, v)), std::to_string(v));
    }
}

TEST(Lines, TakeLine) {
    std::string_view text = "one\n\ntwo\r\nlast";
    EXPECT_EQ(base::take_line(text), "one");
    EXPECT_EQ(base::take_line(text), "");
    EXPECT_EQ(base::take_line(text), "two\r");  // a CR is the caller's to strip
    EXPECT_EQ(base::take_line(text), "last");
    EXPECT_TRUE(text.empty());
    std::string_view ends = "a\n";
    EXPECT_EQ(base::take_line(ends), "a");
    EXPECT_TRUE(ends.empty());
}

TEST(Paths, JoinBelowADirectory) {
    struct Case {
        const char *dir, *rel, *joined;
    } cases[] = {
        {"/", "proc/stat", "/proc/stat"},
        {"/tmp/root", "proc/stat", "/tmp/root/proc/stat"},
        {"/tmp/root/", "/home/my disk", "/tmp/root/home/my disk"},  // a mount point joins below
        {"", "etc/passwd", "/etc/passwd"},
        {"/", "", "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::join_path(c.dir, c.rel), c.joined) << c.dir << " + " << c.rel;
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

TEST(UniqueFd, ClosesOnceAndMoves) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int raw = fds[0];
    {
        base::UniqueFd a(fds[0]);
        base::UniqueFd b(std::move(a));
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(b.get(), raw);
        base::UniqueFd copy = b.duplicate();
        ASSERT_TRUE(copy.valid());
        EXPECT_NE(copy.get(), raw);
        EXPECT_NE(::fcntl(copy.get(), F_GETFD) & FD_CLOEXEC, 0);
        b = std::move(copy);  // closes the first
        EXPECT_FALSE(is_open(raw));
        EXPECT_TRUE(b.valid());
    }
    base::UniqueFd w(fds[1]);
    int released = w.release();
    EXPECT_TRUE(is_open(released));  // given up, not closed
    w.reset(released);
    w.reset();
    EXPECT_FALSE(is_open(released));
    EXPECT_FALSE(base::UniqueFd().duplicate().valid());
}

TEST(WriteAll, EverythingThroughAFullNonBlockingPipe) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    base::UniqueFd r(fds[0]), w(fds[1]);
    // Far more than a pipe holds, so the writer meets EAGAIN and must wait for room.
    std::string data(1 << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
    std::string got;
    std::thread reader([&] {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(r.get(), buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<std::size_t>(n));
            if (n == 0) break;
            if (n < 0 && errno == EAGAIN) std::this_thread::yield();
        }
    });
    EXPECT_EQ(base::write_all(w.get(), data), 0);
    w.reset();
    reader.join();
    EXPECT_EQ(got, data);
}

TEST(WriteAll, FailuresAreReported) {
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    base::UniqueFd r(fds[0]), w(fds[1]);
    r.reset();
    EXPECT_EQ(base::write_all(w.get(), "nobody reads"), EPIPE);
    EXPECT_EQ(base::write_all(-1, "x"), EBADF);
    EXPECT_EQ(base::write_all(-1, ""), 0);  // nothing to write is done at once
}

std::atomic<int> signals_caught{0};
void count_signal(int) { signals_caught.fetch_add(1); }

// The scheduler state of one of this process's threads ('S': asleep in a system call).
char thread_state(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Polls `done` for a few seconds: a bound for a broken test, not a measure of anything.
bool eventually(const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10); std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return done();
}

TEST(WriteAll, CarriesOnAfterShortWritesAndEintr) {
    // A blocking pipe of one page and a signal handler without SA_RESTART. A signal that finds the
    // writer asleep on the full pipe ends its write: short when the call had moved some bytes,
    // EINTR when it had moved none. Each round signals it once in each of those two states.
    struct sigaction counting {}, old_usr1{}, ignore{}, old_pipe{};
    counting.sa_handler = count_signal;
    sigemptyset(&counting.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &counting, &old_usr1), 0);
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);  // a failed test closes the reading end
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    base::UniqueFd r(fds[0]), w(fds[1]);
    const int capacity = ::fcntl(w.get(), F_SETPIPE_SZ, 4096);
    ASSERT_GT(capacity, 0);
    std::string data(static_cast<std::size_t>(capacity) * 12 + 123, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);

    std::atomic<pid_t> tid{0};
    std::atomic<bool> finished{false};
    int result = -1;
    std::thread writer([&] {
        tid = ::gettid();
        result = base::write_all(w.get(), data);
        w.reset();  // the reader sees the end, however write_all ended
        finished = true;
    });
    auto queued = [&] {
        int n = 0;
        return ::ioctl(r.get(), FIONREAD, &n) == 0 ? n : -1;
    };
    auto asleep = [&] { return finished || (tid != 0 && thread_state(tid) == 'S'); };
    auto interrupt = [&] {
        const int before = signals_caught.load();
        ::pthread_kill(writer.native_handle(), SIGUSR1);
        return eventually([&] { return signals_caught.load() > before; });
    };

    std::string got;
    bool stuck = false;
    int rounds = 0;
    while (!stuck) {
        // The writer filled the pipe within its current call and sleeps: a signal cuts it short.
        stuck = !eventually([&] { return finished || (queued() > 0 && asleep()); });
        if (!stuck && !finished) stuck = !interrupt();
        // It wrote again, found no room and sleeps having moved nothing: a signal makes it EINTR.
        if (!stuck) stuck = !eventually(asleep);
        if (!stuck && !finished) stuck = !interrupt();
        char buf[1 << 16];
        const ssize_t n = stuck ? -1 : ::read(r.get(), buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        ++rounds;
    }
    if (stuck) r.reset();  // lets a writer still asleep fail with EPIPE, so the join ends
    writer.join();
    ::sigaction(SIGUSR1, &old_usr1, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);

    EXPECT_FALSE(stuck) << "the writer neither slept on the full pipe nor finished";
    EXPECT_EQ(result, 0);
    EXPECT_GE(rounds, 12);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "the bytes came out in another order or twice";
}

}  // namespace
