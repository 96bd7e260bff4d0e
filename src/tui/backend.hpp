#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include "tui/event.hpp"

namespace tui {

// Raw mode on `fd` for the object's life: saves the attributes on entry, restores them on leave.
class RawMode {
public:
    explicit RawMode(int fd = STDIN_FILENO);  // throws std::system_error
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;
    ~RawMode();  // leaves raw mode if still in it; never throws
    void leave();  // throws std::system_error; idempotent
    void enter();  // again, after leave (for resume after a stop)
    const termios& saved() const { return saved_; }

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

// Turns the bytes terminals send into key events. Never blocks: a lone Esc or an unfinished
// sequence waits in the decoder until more bytes come or the caller says input went idle.
class KeyDecoder {
public:
    void feed(std::string_view bytes);
    // The next complete event. With `input_idle` set, a pending lone Esc (or an unfinished
    // sequence) is given out as typed instead of waiting for more.
    std::optional<KeyEvent> next(bool input_idle = false);
    bool pending() const { return !buf_.empty(); }

private:
    std::string buf_;
};

// Key presses and resizes from the terminal on `fd`.
class EventSource {
public:
    explicit EventSource(int fd = STDIN_FILENO);
    EventSource(const EventSource&) = delete;
    EventSource& operator=(const EventSource&) = delete;
    ~EventSource();
    // Waits up to `timeout`; nothing on timeout. Throws std::system_error when the terminal is
    // gone (end of input, EIO, hang-up): it never spins on a dead descriptor.
    std::optional<Event> wait(std::chrono::milliseconds timeout);

private:
    int fd_;
    KeyDecoder decoder_;
    std::chrono::steady_clock::time_point pending_since_{};
    // Self-pipe woken by the SIGWINCH handler, and the handler it replaced.
    int wake_read_ = -1;
    int wake_write_ = -1;
    struct sigaction old_winch_{};
};

// The bytes that put a terminal back: main screen, cursor shown, attributes reset.
inline constexpr std::string_view RESTORE_BYTES = "\x1b[0m\x1b[?2026l\x1b[?1049l\x1b[?25h";

// What a signal handler needs to put the terminal back. Only async-signal-safe calls inside.
void arm_emergency_restore(int fd, const termios& saved);
void disarm_emergency_restore();
void emergency_restore() noexcept;

}  // namespace tui
