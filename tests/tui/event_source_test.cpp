#include "tui/event_source.hpp"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <csignal>
#include <system_error>

#include "pty.hpp"

using namespace tui;
using namespace std::chrono_literals;
using tui_test::Pty;

namespace {

KeyEvent ch(char32_t c, uint8_t mods = 0) { return KeyEvent::character(c, mods); }
KeyEvent key(KeyCode code, uint8_t mods = 0) { return KeyEvent::key(code, mods); }

}  // namespace

TEST(EventSource, GivesKeysTypedIntoTheTerminal) {
    Pty pty;
    pty.make_raw();
    EventSource events(pty.slave);
    EXPECT_EQ(events.wait(20ms), std::nullopt);
    pty.type("q\x1b[A");
    EXPECT_EQ(events.wait(2s), Event(ch('q')));
    EXPECT_EQ(events.wait(2s), Event(key(KeyCode::Up)));
    // A lone Esc comes out once input goes quiet, well within the wait.
    pty.type("\x1b");
    EXPECT_EQ(events.wait(2s), Event(key(KeyCode::Esc)));
    pty.type("\x1bx");
    EXPECT_EQ(events.wait(2s), Event(ch('x', MOD_ALT)));
}

TEST(EventSource, ReportsAResizeWithTheNewSize) {
    struct sigaction before{};
    sigaction(SIGWINCH, nullptr, &before);
    {
        Pty pty;
        EventSource events(pty.slave);
        winsize ws{33, 101, 0, 0};
        ASSERT_EQ(ioctl(pty.master, TIOCSWINSZ, &ws), 0);
        raise(SIGWINCH);  // the kernel signals only the terminal's own foreground group
        EXPECT_EQ(events.wait(2s), Event(ResizeEvent{101, 33}));
        EXPECT_EQ(events.wait(10ms), std::nullopt);  // one signal, one event
    }
    struct sigaction after{};
    sigaction(SIGWINCH, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST(EventSource, ThrowsWhenTheTerminalGoesAway) {
    Pty pty;
    pty.make_raw();
    EventSource events(pty.slave);
    pty.type("k");
    EXPECT_EQ(events.wait(2s), Event(ch('k')));
    ::close(pty.master);
    pty.master = -1;
    // A dead terminal fails the wait instead of timing out again and again.
    EXPECT_THROW(events.wait(2s), std::system_error);
    EXPECT_THROW(events.wait(2s), std::system_error);
}
