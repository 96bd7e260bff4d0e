#pragma once
#include <cerrno>
#include <string>
#include <string_view>

#include <unistd.h>

#include "base/fd.hpp"
#include "tui/buffer.hpp"
#include "tui/rect.hpp"

namespace tui {

// A failed call on the terminal, as the std::system_error that ends the run.
[[noreturn]] void throw_errno(const char* what, int err = errno);
// base::write_all to the terminal on `fd`, a failure thrown as std::system_error.
void write_or_throw(int fd, std::string_view bytes);

// Two cell buffers over an output descriptor; every failure throws std::system_error.
class Terminal {
public:
    // Reads the size of the terminal on `fd`.
    explicit Terminal(int fd = STDOUT_FILENO);
    // A fixed size, for tests that write into a pipe or a file.
    Terminal(int fd, Rect fixed_size);
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    // Shows the cursor when a frame hid it; on failure prints "Failed to show the cursor: {}".
    ~Terminal();

    // Adapts to the current size (clearing the screen when it changed) and hands out the
    // cleared buffer of the frame to draw.
    Buffer& begin_frame();
    // Writes the difference to the last frame, hides the cursor, flushes in one write.
    void end_frame();
    template <class F>
    void draw(F&& draw_fn) {
        draw_fn(begin_frame());
        end_frame();
    }

    void show_cursor();
    // The next frame redraws every cell (after the screen was lost, e.g. on resume).
    void invalidate();
    Rect size() const { return current_.area(); }

private:
    Rect query_size() const;

    int fd_;
    bool fixed_ = false;
    Rect fixed_size_{};
    bool cursor_hidden_ = false;
    bool full_redraw_ = true;
    Buffer current_;
    Buffer previous_;
    std::string out_;
};

}  // namespace tui
