/*
 * Draws frames through a Terminal and checks the bytes written, either literally or by replaying
 * them on an emulated screen that must then match the buffer. The exact-byte tests and the random
 * replay write to an in-memory file; the size test needs a pseudo-terminal and the failure test a
 * pipe. In the replay one emulator lives across frames until a resize, so a cell that an earlier
 * frame left wrong still shows.
 */
#include "tui/terminal.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "vt_screen.hpp"

using namespace tui;
using tui_test::compare;
using tui_test::Screen;

namespace {

// An in-memory file standing in for the terminal's output; bytes() gives what came since.
class Capture {
public:
    Capture() : fd_(memfd_create("frames", 0)) {}
    ~Capture() { ::close(fd_); }
    int fd() const { return fd_; }
    std::string bytes() {
        std::string out;
        char chunk[65536];
        ssize_t n;
        // pread leaves the descriptor's own position alone, so the next write still lands at the
        // end; offset_ remembers how much was already returned.
        while ((n = ::pread(fd_, chunk, sizeof chunk, offset_)) > 0) {
            out.append(chunk, static_cast<std::size_t>(n));
            offset_ += n;
        }
        return out;
    }

private:
    int fd_;
    off_t offset_ = 0;
};

// Draws `scene` as one frame and returns the bytes written.
std::string frame(Terminal& term, Capture& cap, const Buffer& scene) {
    term.begin_frame() = scene;
    term.end_frame();
    return cap.bytes();
}

constexpr std::string_view SYNC_ON = "\x1b[?2026h";
constexpr std::string_view SYNC_OFF = "\x1b[?2026l";

}  // namespace

TEST(Terminal, FrameIsWrappedHidesTheCursorOnceAndSkipsUnchangedFrames) {
    Capture cap;
    Buffer scene(Rect{0, 0, 6, 2});
    {
        Terminal term(cap.fd(), scene.area());
        scene.set_string(0, 0, "ab", Style{});
        std::string first = frame(term, cap, scene);
        // The 11 bytes are 4 + 3 + 4: reset of the attributes, reset of the scrolling region,
        // erase of the screen. What a new terminal shows is unknown, so its first frame starts
        // from these.
        EXPECT_EQ(first.substr(0, SYNC_ON.size() + 11), std::string(SYNC_ON) + "\x1b[0m\x1b[r\x1b[2J");
        EXPECT_TRUE(first.ends_with(std::string("\x1b[?25l") + std::string(SYNC_OFF))) << first;

        EXPECT_EQ(frame(term, cap, scene), "");  // nothing changed: not even the wrapper

        scene.set_string(1, 1, "Z", Style{.fg = Color::Yellow});
        // Cursor addresses count from 1 with the row first, so cell (1, 1) is 2;2.
        EXPECT_EQ(frame(term, cap, scene),
                  std::string(SYNC_ON) + "\x1b[2;2H\x1b[38;5;3mZ\x1b[0m" + std::string(SYNC_OFF));

        // Once the cursor is shown, the next frame hides it even with no cell changed.
        term.show_cursor();
        EXPECT_EQ(cap.bytes(), "\x1b[?25h");
        EXPECT_EQ(frame(term, cap, scene), std::string(SYNC_ON) + "\x1b[?25l" + std::string(SYNC_OFF));

        term.invalidate();
        std::string redraw = frame(term, cap, scene);
        EXPECT_NE(redraw.find("\x1b[2J"), std::string::npos);
        Screen screen(6, 2);
        screen.feed("garbage\x1b[41mon the screen");
        screen.feed(redraw);
        EXPECT_EQ(compare(screen, scene), "");
    }
    EXPECT_EQ(cap.bytes(), "\x1b[?25h");  // released: cursor shown again
}

TEST(Terminal, OnlyTheCharacterChangedKeepsTheAttributes) {
    Capture cap;
    Buffer scene(Rect{0, 0, 8, 2});
    scene.set_style(scene.area(), Style{.fg = Color::Cyan, .bg = Color::Black, .add = BOLD | REVERSED});
    scene.set_string(2, 1, "42%", Style{});
    Terminal term(cap.fd(), scene.area());
    Screen screen(8, 2);
    screen.feed(frame(term, cap, scene));
    scene.set_string(2, 1, "43", Style{});
    std::string bytes = frame(term, cap, scene);
    // Only cell (3, 1) differs: the '4' before it and the '%' after it stay. The empty Style left
    // the cell's look in the buffer, so the bytes must state all of it again: 1 bold, 7 reverse,
    // 38;5;6 cyan, 48;5;0 black.
    EXPECT_EQ(bytes, std::string(SYNC_ON) + "\x1b[2;4H\x1b[1;7;38;5;6;48;5;0m3\x1b[0m" + std::string(SYNC_OFF));
    screen.feed(bytes);
    EXPECT_EQ(compare(screen, scene), "");
}

TEST(Terminal, ReplayOfRandomFramesMatchesTheBufferCellByCell) {
    // Wide characters fill two cells and combining marks share one with their letter, so
    // overlapping writes can also hit half of a wide character.
    static const std::vector<std::string> PIECES = {
        "a", "Z", "0", " ", "%", "~", "-", "─", "│", "┌", "┐", "└", "┘", "├", "┼", "█", "▏",
        "日", "本", "語", "中", "文", "字", "한", "e\xCC\x81", "a\xCC\x88\xCC\xA3", "o\xCC\x83",
    };
    // The fixed seed repeats the same frames on each run with the same standard library, so a
    // reported frame number can be reached again.
    std::mt19937 rng(20240607);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto random_color = [&]() -> std::optional<Color> {
        // Of 21 equally likely draws, 18 give one of the first 16 colours; one each gives no
        // colour, the default, or an index from 16 to 254.
        int r = pick(0, 20);
        if (r == 0) return std::nullopt;
        if (r == 1) return Color::Default;
        if (r == 2) return static_cast<Color>(pick(16, 254));
        return static_cast<Color>(pick(0, 15));
    };
    auto random_style = [&] {
        Style s;
        s.fg = random_color();
        s.bg = random_color();
        // Joining draws with AND thins the bits out: two draws leave each of the five set one time
        // in four, three draws one time in eight.
        s.add = static_cast<uint8_t>(pick(0, 31) & pick(0, 31));
        s.sub = static_cast<uint8_t>(pick(0, 31) & pick(0, 31) & pick(0, 31));
        return s;
    };
    auto random_text = [&] {
        std::string t;
        for (int n = pick(1, 12); n > 0; --n) t += PIECES[pick(0, int(PIECES.size()) - 1)];
        return t;
    };
    auto scribble = [&](Buffer& b, int edits) {
        Rect a = b.area();
        for (int i = 0; i < edits; ++i) {
            auto x = static_cast<uint16_t>(pick(0, a.width - 1));
            auto y = static_cast<uint16_t>(pick(0, a.height - 1));
            if (pick(0, 5) == 0) {
                b.set_style(Rect{x, y, static_cast<uint16_t>(pick(1, 8)), static_cast<uint16_t>(pick(1, 3))},
                            random_style());
            } else {
                b.set_string(x, y, random_text(), random_style());
            }
        }
    };

    // A band of rows moved up or down, as a sorted list does when one row changes places.
    auto shift_band = [&](Buffer& b) {
        const Rect a = b.area();
        if (a.height < 3) return;
        const int top = pick(0, a.height - 2), bottom = pick(top + 1, a.height - 1);
        // The band spans at least two rows and moves by at most half its span, but at least by 1:
        // top 2 and bottom 7 allow 1 or 2 rows either way.
        const int by = pick(1, std::max(1, (bottom - top) / 2)) * (pick(0, 1) ? 1 : -1);
        auto copy_row = [&](int from, int to) {
            for (uint16_t x = 0; x < a.width; ++x) b.at(x, uint16_t(to)) = b.at(x, uint16_t(from));
        };
        if (by > 0) {
            // Moving down copies from the bottom up, so a row is read before it is overwritten.
            // With by = 1, row 7 takes row 6 and then row 6 takes row 5; the other order would
            // smear the top row over the whole band. Moving up needs the reverse order for the
            // same reason.
            for (int y = bottom; y >= top + by; --y) copy_row(y - by, y);
        } else {
            for (int y = top; y <= bottom + by; ++y) copy_row(y - by, y);
        }
    };

    Capture cap;
    Rect size{0, 0, 40, 12};
    auto term = std::make_unique<Terminal>(cap.fd(), size);
    auto screen = std::make_unique<Screen>(size.width, size.height);
    Buffer scene(size);
    std::size_t total_bytes = 0;
    for (int f = 0; f < 400; ++f) {
        // Out of 40 values, one each resizes, invalidates and clears, ten shift a band, and the
        // other 27 only scribble.
        int event = pick(0, 39);
        if (event == 0) {
            // The terminal changed size: a new emulator, and the writer's full redraw.
            size = Rect{0, 0, static_cast<uint16_t>(pick(4, 90)), static_cast<uint16_t>(pick(1, 30))};
            // The old writer goes first, because its destructor writes to the capture when the
            // cursor is hidden; those bytes are dropped so the new emulator gets only the new
            // writer's output.
            term.reset();
            cap.bytes();
            term = std::make_unique<Terminal>(cap.fd(), size);
            screen = std::make_unique<Screen>(size.width, size.height);
            scene.resize(size);
            scribble(scene, 30);
        } else if (event == 1) {
            term->invalidate();
            // Attributes, a cursor position and a scrolling region left behind.
            screen->feed("\x1b[7;31mjunk left by someone else\x1b[H\x1b[4mmore\x1b[2;4r");
            scribble(scene, 3);
        } else if (event == 2) {
            scene.reset();
        } else if (event <= 12) {
            shift_band(scene);
            scribble(scene, pick(0, 2));
        } else {
            scribble(scene, pick(0, 6));
        }
        std::string bytes = frame(*term, cap, scene);
        total_bytes += bytes.size();
        screen->feed(bytes);
        std::string diffs = compare(*screen, scene);
        ASSERT_EQ(diffs, "") << "frame " << f;
    }
    EXPECT_GT(total_bytes, 0u);
}

TEST(Terminal, ReadsTheSizeAndRedrawsAllAfterAResize) {
    int master, slave;
    winsize ws{5, 20, 0, 0};
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    // The pty hands bytes over asynchronously: read until a frame's end, or until quiet.
    auto drain = [&] {
        std::string out;
        char chunk[4096];
        pollfd pfd{master, POLLIN, 0};
        while (!out.ends_with(SYNC_OFF) && ::poll(&pfd, 1, 200) > 0 && (pfd.revents & POLLIN)) {
            ssize_t n = ::read(master, chunk, sizeof chunk);
            if (n <= 0) break;
            out.append(chunk, static_cast<std::size_t>(n));
        }
        return out;
    };
    {
        // cfmakeraw turns output processing off, so the master reads exactly the bytes written.
        termios t;
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        Terminal term(slave);
        EXPECT_EQ(term.size(), (Rect{0, 0, 20, 5}));
        term.draw([](Buffer& b) { b.set_string(0, 0, "hello", Style{}); });
        EXPECT_NE(drain().find("hello"), std::string::npos);
        term.draw([](Buffer& b) { b.set_string(0, 0, "hello", Style{}); });
        EXPECT_EQ(drain(), "");

        // Nothing tells the Terminal of the change, so begin_frame has to find the new size.
        // winsize puts rows first: {7, 30} becomes a width of 30 and a height of 7.
        ws = winsize{7, 30, 0, 0};
        ASSERT_EQ(ioctl(slave, TIOCSWINSZ, &ws), 0);
        Buffer& b = term.begin_frame();
        EXPECT_EQ(b.area(), (Rect{0, 0, 30, 7}));
        b.set_string(0, 0, "hello", Style{});
        term.end_frame();
        std::string out = drain();
        EXPECT_NE(out.find("\x1b[2J"), std::string::npos);
        EXPECT_NE(out.find("hello"), std::string::npos);
    }
    ::close(slave);
    ::close(master);
}

TEST(Terminal, FailuresThrowAndAFailedCursorRestoreIsReported) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_THROW(Terminal{p[1]}, std::system_error);  // a pipe has no size

    testing::internal::CaptureStderr();
    {
        // With an area given, the pipe need not supply a size. The first draw hides the cursor, so
        // the destructor has something to put back, and it reports the failure on stderr because
        // throwing from there would end the program.
        auto term = std::make_unique<Terminal>(p[1], Rect{0, 0, 4, 1});
        term->draw([](Buffer& b) { b.set_string(0, 0, "x", Style{}); });
        ::close(p[0]);
        ::close(p[1]);
        // With both ends closed the write fails on a bad descriptor; closing the read end alone
        // would raise SIGPIPE, which by default kills the test program.
        EXPECT_THROW(term->draw([](Buffer& b) { b.set_string(0, 0, "y", Style{}); }), std::system_error);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("Failed to show the cursor: ")) << err;
    EXPECT_TRUE(err.ends_with("\n"));
}
