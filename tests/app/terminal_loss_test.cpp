// The real binary on a pseudo-terminal whose far end goes away: gravlen must notice and end
// with "Error: ..." and status 1 instead of spinning or dying silently.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>


namespace {

std::string read_available(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace

TEST(TerminalLoss, ClosedTerminalEndsTheRunWithAnError) {
    int master = -1, slave = -1;
    winsize ws{};
    ws.ws_row = 30;
    ws.ws_col = 100;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    int err_pipe[2];
    ASSERT_EQ(::pipe(err_pipe), 0);

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setsid();  // a session of its own: the pseudo-terminal is not its controlling one, so no SIGHUP
        ::dup2(slave, STDIN_FILENO);
        ::dup2(slave, STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        ::close(master);
        ::close(slave);
        ::close(err_pipe[0]);
        ::close(err_pipe[1]);
        ::execl(GRAVLEN_BINARY, "gravlen", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(slave);
    ::close(err_pipe[1]);

    // Wait for the first frame, draining the output so gravlen never blocks on a full terminal.
    std::string screen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (screen.find("refresh:") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) screen += read_available(master);
    }
    ASSERT_NE(screen.find("refresh:"), std::string::npos) << "no first frame";

    ::close(master);

    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "gravlen kept running after its terminal closed";
    }
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string err = read_available(err_pipe[0]);
    ::close(err_pipe[0]);
    // The last line is the error; a note that the cursor could not be shown may come before it.
    EXPECT_THAT(err, ::testing::ContainsRegex("(^|\n)Error: [^\n]+\n$")) << err;
}
