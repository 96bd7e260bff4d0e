#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <string>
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
        EXPECT_EQ(out, "x" + std::to_string(v));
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

}  // namespace
