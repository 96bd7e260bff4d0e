/*
 * Checks that running a child program returns its wait status and its standard output up to a cap,
 * and that the child has been reaped afterwards.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <sys/wait.h>

#include "sys/child.hpp"

namespace {

// With no children at all waitpid fails with ECHILD. A return of 0 would mean one still running, a
// pid one that was left unreaped.
void expect_no_child_left() {
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace

TEST(RunChild, HandsBackTheStatusAndTheOutputUpToTheCap) {
    struct Case {
        const char* script;
        std::size_t cap;
        int exit_code;  // -1: killed by SIGKILL
        const char* out;
        bool truncated;
    };
    const Case cases[] = {
        {"printf '%s|' \"$0\" \"$@\"", 64, 0, "name|a|b c|", false},  // argv[0] and the arguments as given
        {"printf abc; exit 3", 64, 3, "abc", false},                      // a failure keeps its output
        {"printf abcd", 4, 0, "abcd", false},                             // exactly the cap
        {"printf abcdef", 4, 0, "abcd", true},
        {"echo only-stderr >&2", 64, 0, "", false},
        {"printf x; kill -9 $$", 64, -1, "x", false},
    };
    for (const Case& c : cases) {
        // After sh -c and the script, the shell takes "name" as $0 and the rest as its arguments;
        // "b c" must arrive as one.
        auto run = sys::run_child("/bin/sh", {"sh", "-c", c.script, "name", "a", "b c"}, std::chrono::seconds(10),
                                  c.cap);
        ASSERT_TRUE(run.has_value()) << c.script;
        if (c.exit_code < 0) {
            EXPECT_TRUE(WIFSIGNALED(run->status) && WTERMSIG(run->status) == SIGKILL) << c.script;
        } else {
            EXPECT_TRUE(WIFEXITED(run->status) && WEXITSTATUS(run->status) == c.exit_code) << c.script;
        }
        EXPECT_EQ(run->exited_zero(), c.exit_code == 0) << c.script;
        EXPECT_EQ(run->out, c.out) << c.script;
        EXPECT_EQ(run->truncated, c.truncated) << c.script;
        expect_no_child_left();
    }
    // A program that cannot be started gives no result at all, unlike one that runs and fails.
    EXPECT_FALSE(sys::run_child("/nonexistent/tool", {"tool"}, std::chrono::seconds(10), 64).has_value());
}
