/*
 * Draws frames through two buffers: begin_frame hands out a cleared one, end_frame encodes its
 * difference from what the screen shows, sends it in one write and swaps the two. While
 * full_redraw_ is set the old content is not trusted, and the frame is encoded without it. Each
 * end_frame must follow a begin_frame, which also picks up size changes.
 */
#include "tui/terminal.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "base/fd.hpp"
#include "tui/diff.hpp"

namespace tui {

namespace {

constexpr std::string_view SYNC_BEGIN = "\x1b[?2026h";
constexpr std::string_view SYNC_END = "\x1b[?2026l";
constexpr std::string_view HIDE_CURSOR = "\x1b[?25l";
constexpr std::string_view SHOW_CURSOR = "\x1b[?25h";

}  // namespace

void throw_errno(const char* what, int err) { throw std::system_error(err, std::generic_category(), what); }

void write_or_throw(int fd, std::string_view bytes) {
    if (int err = base::write_all(fd, bytes)) throw_errno("Failed to write to the terminal", err);
}

Terminal::Terminal(int fd) : fd_(fd) {
    Rect area = query_size();
    current_.resize(area);
    previous_.resize(area);
}

Terminal::Terminal(int fd, Rect fixed_size) : fd_(fd), fixed_(true), fixed_size_(fixed_size) {
    current_.resize(fixed_size);
    previous_.resize(fixed_size);
}

// An exception leaving a destructor would end the process, so a failure is only printed; the inner
// catch covers formatting the message itself.
Terminal::~Terminal() {
    if (!cursor_hidden_) return;
    try {
        show_cursor();
    } catch (const std::exception& e) {
        try {
            std::string msg = fmt::format("Failed to show the cursor: {}\n", e.what());
            std::fputs(msg.c_str(), stderr);
        } catch (...) {
        }
    }
}

Rect Terminal::query_size() const {
    if (fixed_) return fixed_size_;
    winsize ws{};
    if (::ioctl(fd_, TIOCGWINSZ, &ws) < 0)
        throw std::system_error(errno, std::generic_category(), "Failed to read the terminal size");
    return Rect{0, 0, ws.ws_col, ws.ws_row};
}

Buffer& Terminal::begin_frame() {
    Rect area = query_size();
    if (area != current_.area()) {
        current_.resize(area);
        previous_.resize(area);
        full_redraw_ = true;
    }
    // After a swap this buffer still holds an older frame, so it is cleared before drawing.
    current_.reset();
    return current_;
}

void Terminal::end_frame() {
    out_.clear();
    out_.append(SYNC_BEGIN);
    const bool full = full_redraw_;
    // Measured after SYNC_BEGIN, so an unchanged length means the encoder added nothing; the frame
    // is then dropped without a write or a swap.
    const std::size_t before_cells = out_.size();
    // previous_ is what the screen shows; it follows any rows shifted on the way.
    encode_frame(full ? nullptr : &previous_, current_, out_);
    // True again after show_cursor, so the next frame hides the cursor even when no cell changed.
    const bool hide = full || !cursor_hidden_;
    if (!hide && out_.size() == before_cells) {
        out_.clear();
        return;
    }
    if (hide) out_.append(HIDE_CURSOR);
    out_.append(SYNC_END);
    // Until the frame is out the screen's content is uncertain.
    full_redraw_ = true;
    // If this throws, full_redraw_ stays set and the swap is skipped, so the next frame redraws
    // everything.
    write_or_throw(fd_, out_);
    full_redraw_ = false;
    if (hide) cursor_hidden_ = true;
    std::swap(current_, previous_);
}

void Terminal::show_cursor() {
    write_or_throw(fd_, SHOW_CURSOR);
    cursor_hidden_ = false;
}

void Terminal::invalidate() { full_redraw_ = true; }

}  // namespace tui
