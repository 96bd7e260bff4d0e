/*
 * Runs a terminal session on a pseudo-terminal and checks the bytes and attributes it leaves on
 * entry, on leaving, after an emergency restore, and across a stop and continue. Each test saves
 * the attributes before the session exists and compares against them later. Reading the output
 * drains it, so a check sees what came since the one before. The stop test forks, and the two
 * processes keep in step through pipes.
 */
#include "tui/session.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <cstring>
#include <string>
#include <system_error>

#include "pty.hpp"

using namespace tui;
using tui_test::expect_same_termios;
using tui_test::Pty;

namespace {

constexpr std::string_view ENTER_ALT_SCREEN = "\x1b[?1049h";
constexpr std::string_view LEAVE_ALT_SCREEN = "\x1b[?1049l";

void expect_raw(int fd) {
    termios t{};
    tcgetattr(fd, &t);
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | ICRNL), 0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
}

char read_byte(int fd) {
    char c = 0;
    pollfd pfd{fd, POLLIN, 0};
    // Ten seconds without a byte gives 0, which none of the letters sent here equals, so a stuck
    // peer fails the test instead of hanging it.
    if (::poll(&pfd, 1, 10000) != 1 || ::read(fd, &c, 1) != 1) return 0;
    return c;
}

}  // namespace

TEST(TerminalSession, EntersRawModeAndRestoresTheExactSavedAttributes) {
    Pty pty;
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    // The struct keyword is needed because the function sigaction hides the type of the same name.
    struct sigaction term_before {};
    sigaction(SIGTERM, nullptr, &term_before);
    {
        TerminalSession session(pty.slave, pty.slave);
        expect_raw(pty.slave);
        expect_same_termios(session.saved(), before);
        EXPECT_EQ(pty.output(), ENTER_ALT_SCREEN);

        session.leave();
        termios t{};
        tcgetattr(pty.slave, &t);
        expect_same_termios(t, before);
        EXPECT_EQ(pty.output(), LEAVE_ALT_SCREEN);
        // Leaving twice is allowed, and the empty output checked after the block shows that this
        // call, finish and the destructor wrote nothing.
        EXPECT_NO_THROW(session.leave());
        session.finish();
    }
    termios after{};
    tcgetattr(pty.slave, &after);
    expect_same_termios(after, before);
    EXPECT_EQ(pty.output(), "") << "a finished session wrote on its way out";
    // The signals are the program's again.
    struct sigaction term_after {};
    sigaction(SIGTERM, nullptr, &term_after);
    EXPECT_EQ(term_after.sa_handler, term_before.sa_handler);

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_THROW(TerminalSession(p[0], p[1]), std::system_error);
    ::close(p[0]);
    ::close(p[1]);
}

TEST(TerminalSession, EmergencyRestoreWritesTheRestoreBytesAndPutsTheAttributesBack) {
    Pty pty;
    termios saved{};
    ASSERT_EQ(tcgetattr(pty.slave, &saved), 0);
    TerminalSession session(pty.slave, pty.slave);
    ASSERT_EQ(pty.output(), ENTER_ALT_SCREEN);

    // Keys typed meanwhile and not read: discarded, so they do not reach the shell.
    pty.type("qd");
    pollfd typed{pty.slave, POLLIN, 0};
    // The typed bytes cross to the slave asynchronously; without this wait the later check for no
    // pending input could pass simply because they had not arrived.
    ASSERT_EQ(::poll(&typed, 1, 1000), 1);

    TerminalSession::emergency_restore();
    termios now{};
    tcgetattr(pty.slave, &now);
    expect_same_termios(now, saved);
    EXPECT_EQ(pty.output(), RESTORE_BYTES);
    EXPECT_EQ(::poll(&typed, 1, 0), 0) << "pending input was left for the shell";

    // The static restore is given no session object and acts on the live one; once that is
    // finished it must write nothing.
    session.finish();
    TerminalSession::emergency_restore();
    EXPECT_EQ(pty.output(), "");
}

// A stop gives the terminal back and the continue takes it again, as the shell's fg does. A stop no
// handler sees (SIGSTOP) leaves the terminal to the shell, which puts it in cooked mode; the
// continue takes it back all the same.
TEST(TerminalSession, StopRestoresTheTerminalAndContinueTakesItBack) {
    for (int stop : {SIGTSTP, SIGSTOP}) {
        SCOPED_TRACE(strsignal(stop));
        Pty pty;
        termios before{};
        ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
        // to_parent carries the child's progress letters, to_child the permission to quit.
        int to_parent[2], to_child[2];
        ASSERT_EQ(pipe(to_parent), 0);
        ASSERT_EQ(pipe(to_child), 0);

        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A group of its own with its parent outside it: a stop in an orphaned group is discarded.
            setpgid(0, 0);
            // The inner block destroys the session before _exit, which runs neither the
            // destructors nor the exit handlers of the forked test program.
            int status = 1;
            {
                TerminalSession session(pty.slave, pty.slave);
                // Taken before 'R' is sent, because the parent stops the child only after that
                // letter: the flag must still be clear here.
                const bool lost_early = session.take_screen_lost();
                if (::write(to_parent[1], "R", 1) != 1) ::_exit(1);
                bool lost = false;
                for (int i = 0; i < 1000 && !lost; ++i) {
                    lost = session.take_screen_lost();
                    if (!lost) ::usleep(10000);
                }
                // Taking the flag clears it, so a second take right after must give false.
                const bool lost_once = lost && !session.take_screen_lost();
                if (::write(to_parent[1], lost_once && !lost_early ? "C" : "X", 1) != 1) ::_exit(1);
                read_byte(to_child[0]);
                session.leave();
                session.finish();
                status = 0;
            }
            ::_exit(status);
        }
        ASSERT_EQ(read_byte(to_parent[0]), 'R');
        EXPECT_EQ(pty.output(), ENTER_ALT_SCREEN);
        expect_raw(pty.slave);

        ASSERT_EQ(kill(pid, stop), 0);
        int status = 0;
        // WUNTRACED makes the wait return on a stop, so the terminal is inspected once the child
        // is no longer running.
        ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
        EXPECT_TRUE(WIFSTOPPED(status));
        termios t{};
        if (stop == SIGTSTP) {
            tcgetattr(pty.slave, &t);
            expect_same_termios(t, before);
            EXPECT_EQ(pty.output(), RESTORE_BYTES);
        } else {
            EXPECT_EQ(pty.output(), "");
            ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &before), 0);  // what the shell does
        }

        ASSERT_EQ(kill(pid, SIGCONT), 0);
        // Waiting for this letter puts the checks below after the child has noticed the continue.
        EXPECT_EQ(read_byte(to_parent[0]), 'C') << "the continue did not flag the screen as lost, once";
        tcgetattr(pty.slave, &t);
        EXPECT_EQ(t.c_lflag & ICANON, 0u);
        expect_raw(pty.slave);
        EXPECT_EQ(pty.output(), ENTER_ALT_SCREEN);

        ASSERT_EQ(::write(to_child[1], "Q", 1), 1);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);
    }
}
