#pragma once
#include <chrono>
#include <optional>

#include <signal.h>
#include <unistd.h>

#include "base/fd.hpp"
#include "tui/event.hpp"
#include "tui/keys.hpp"

namespace tui {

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
    base::UniqueFd wake_read_;  // the resize handler's self-pipe
    base::UniqueFd wake_write_;
    struct sigaction old_winch_{};
};

}  // namespace tui
