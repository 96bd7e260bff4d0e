/*
 * Merges terminal input and window-size signals into one stream of events. The SIGWINCH handler
 * only writes a byte to a pipe, which wait() polls beside the terminal; bytes read go through the
 * decoder, which keeps unfinished sequences between calls. The handler finds the pipe through one
 * process-wide slot, so only the source constructed last is woken by resizes.
 */
#include "tui/event_source.hpp"

#include "tui/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace tui {

namespace {

// The write end of the live EventSource's self-pipe, for the SIGWINCH handler.
std::atomic<int> winch_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_winch(int) {
    // The signal may land between a failed call and the code that reads its errno.
    const int saved = errno;
    const int fd = winch_fd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);  // a full pipe already holds a wake-up
    }
    errno = saved;
}

// How long a lone Esc (or an unfinished sequence) waits for the rest before it counts as typed.
constexpr auto ESC_WAIT = std::chrono::milliseconds(25);

}  // namespace

EventSource::EventSource(int fd) : fd_(fd) {
    int p[2];
    // Non-blocking at both ends: the handler cannot stall on a full pipe, and the drain loop in
    // wait() ends once it is empty.
    if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) < 0) throw_errno("Failed to create the resize pipe");
    wake_read_.reset(p[0]);
    wake_write_.reset(p[1]);
    winch_fd.store(wake_write_.get());
    struct sigaction sa{};
    sa.sa_handler = on_winch;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(SIGWINCH, &sa, &old_winch_) < 0) {
        const int err = errno;
        // The destructor does not run when a constructor throws, so the slot is cleared here.
        winch_fd.store(-1);
        throw_errno("Failed to install the resize handler", err);
    }
}

EventSource::~EventSource() {
    ::sigaction(SIGWINCH, &old_winch_, nullptr);
    // Cleared before the members holding the pipe are destroyed.
    winch_fd.store(-1);
}

std::optional<Event> EventSource::wait(std::chrono::milliseconds timeout) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timeout;
    // One read may bring several keys: of "abc", `a` is returned at once, `b` and `c` by the next
    // two calls without polling.
    if (auto key = decoder_.next()) return *key;
    for (;;) {
        auto now = clock::now();
        const bool pending = decoder_.pending();
        if (!pending) {
            pending_since_ = {};
        } else if (pending_since_ == clock::time_point{}) {
            // Kept across calls, so that timeouts shorter than ESC_WAIT do not restart the wait.
            pending_since_ = now;
        }
        auto wake_at = pending ? std::min(deadline, pending_since_ + ESC_WAIT) : deadline;
        // Rounded up: 0.4 ms cut to 0 would make poll return at once and the loop spin until the
        // time came.
        auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(wake_at - now).count();
        if (wait_ms < 0) wait_ms = 0;

        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(wait_ms));
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw_errno("Failed to wait for terminal input");
        }
        now = clock::now();
        if (fds[1].revents & POLLIN) {
            char drain[64];
            // Drained before the size is read: a resize after that leaves a new byte and so gives
            // another event.
            while (::read(wake_read_.get(), drain, sizeof drain) > 0) {
            }
            winsize ws{};
            if (::ioctl(fd_, TIOCGWINSZ, &ws) < 0) throw_errno("Failed to read the terminal size");
            return ResizeEvent{ws.ws_col, ws.ws_row};
        }
        if (fds[0].revents & POLLIN) {
            char chunk[4096];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n > 0) {
                decoder_.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
                // The lone-Esc wait counts from the last byte that came.
                pending_since_ = {};
                if (auto key = decoder_.next()) return *key;
                continue;
            }
            if (n == 0) throw_errno("The terminal input was closed", EIO);
            if (errno == EINTR || errno == EAGAIN) continue;
            throw_errno("Failed to read terminal input");
        }
        // Checked after POLLIN, so input that came before the hang-up is still read.
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) throw_errno("The terminal hung up", EIO);
        if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) throw_errno("The resize pipe failed", EIO);

        if (pending && now >= pending_since_ + ESC_WAIT) {
            pending_since_ = {};
            // A lone Esc becomes a key here; a cut-off ESC [ 1 is dropped and the loop goes on.
            if (auto key = decoder_.next(true)) return *key;
            continue;
        }
        if (now >= deadline) return std::nullopt;
    }
}

}  // namespace tui
