#pragma once
#include <string_view>

#include <signal.h>
#include <termios.h>
#include <unistd.h>

namespace tui {

// The bytes that put a terminal back: main screen, cursor shown, attributes reset.
inline constexpr std::string_view RESTORE_BYTES = "\x1b[0m\x1b[?2026l\x1b[?1049l\x1b[?25h";

// A full-screen program's hold on its terminal: raw mode on the input, the alternate screen on
// the output, and the signal handlers that give both back. A fatal signal (termination, hang-up,
// interrupt, quit, or a fault, even a stack overflow) restores the terminal and then kills the
// process by the same signal; a terminal stop (SIGTSTP) restores it, and every continue takes it
// again, also after a stop no handler sees (a SIGSTOP from kill or a supervisor). Signals that
// were ignored when the session began stay ignored. One session at a time: the handlers are the
// process's.
class TerminalSession {
public:
    // Throws std::system_error and then leaves the terminal as it was.
    explicit TerminalSession(int in_fd = STDIN_FILENO, int out_fd = STDOUT_FILENO);
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;
    // Unless finished, puts the terminal back as a fatal signal would; then hands the signals
    // back to their earlier handlers. Never throws.
    ~TerminalSession();

    // The orderly way out: raw mode left (keys typed meanwhile are discarded, so none spill into
    // the shell), then the main screen. Throws std::system_error; a second call does nothing.
    void leave();
    // The terminal is fully the caller's again (its cursor shown): nothing is left to restore.
    void finish() noexcept;
    // True once after a continue took the terminal back: the next frame must redraw every cell.
    bool take_screen_lost() noexcept;
    // The attributes found on entry, which every way out restores.
    const termios& saved() const { return saved_; }

    // Puts the live session's terminal back; async-signal-safe, for crash paths. Does nothing
    // without a session or after finish().
    static void emergency_restore() noexcept;

private:
    int in_fd_;
    int out_fd_;
    termios saved_{};
    bool left_ = false;
};

}  // namespace tui
