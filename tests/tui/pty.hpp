/*
 * Opens a 24-row, 80-column pseudo-terminal and holds both descriptors until destruction. Code
 * under test gets the slave; the test types into the master and drains from it what the slave side
 * wrote. A helper compares two sets of terminal attributes field by field, so a failure tells
 * which group differs.
 */
#pragma once
// A pseudo-terminal for the toolkit's tests: the far end types and reads what was written.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tui_test {

struct Pty {
    int master = -1, slave = -1;
    Pty() {
        winsize ws{24, 80, 0, 0};
        if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
    }
    // Raw, as the program runs it: no line buffering on the way in.
    void make_raw() const {
        termios t{};
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
    }
    ~Pty() {
        if (slave >= 0) ::close(slave);
        if (master >= 0) ::close(master);
    }
    void type(std::string_view bytes) const { ASSERT_EQ(::write(master, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    std::string output() const {
        std::string out;
        char buf[4096];
        pollfd pfd{master, POLLIN, 0};
        // Bytes can arrive in pieces, so reading goes on until 100 ms pass without any. A check
        // for no output therefore costs that wait, and the next call returns later bytes alone.
        while (::poll(&pfd, 1, 100) > 0 && (pfd.revents & POLLIN)) {
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, std::size_t(n));
        }
        return out;
    }
};

inline void expect_same_termios(const termios& a, const termios& b) {
    EXPECT_EQ(a.c_iflag, b.c_iflag);
    EXPECT_EQ(a.c_oflag, b.c_oflag);
    EXPECT_EQ(a.c_cflag, b.c_cflag);
    EXPECT_EQ(a.c_lflag, b.c_lflag);
    EXPECT_EQ(0, std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc));
    EXPECT_EQ(cfgetispeed(&a), cfgetispeed(&b));
    EXPECT_EQ(cfgetospeed(&a), cfgetospeed(&b));
}

}  // namespace tui_test
