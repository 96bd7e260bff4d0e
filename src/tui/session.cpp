#include "tui/session.hpp"

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "tui/terminal.hpp"

namespace tui {

namespace {

constexpr std::string_view ENTER_ALT_SCREEN = "\x1b[?1049h";
constexpr std::string_view LEAVE_ALT_SCREEN = "\x1b[?1049l";

// Signals whose default action kills; the first four may have been ignored by the parent
// (nohup, a shell without job control), faults never really are.
constexpr int IGNORABLE_FATAL[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
constexpr int FAULTS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// The one piece of process-wide state: what the handlers need to give the terminal back and
// take it again (set before any handler may act on it), and the handlers the session replaced,
// given back when it ends. Kept here rather than in the session, which lives on the main
// thread's stack: under a tight stack limit every byte counts.
constexpr int HANDLED_SIGNALS = 11;
struct SessionState {
    volatile sig_atomic_t restore_armed = 0;
    volatile sig_atomic_t resume_armed = 0;
    volatile sig_atomic_t screen_lost = 0;
    int in_fd = -1;
    int out_fd = -1;
    termios saved{};
    termios raw{};
    bool live = false;
    int replaced[HANDLED_SIGNALS]{};
    struct sigaction previous[HANDLED_SIGNALS]{};
    int replaced_count = 0;
    stack_t previous_stack{};
    bool stack_set = false;
    // Held by a handler while it gives the terminal back or takes it again: a fatal signal taken
    // on one thread and a continue on another must not interleave their writes.
    std::atomic_flag busy = ATOMIC_FLAG_INIT;
    // Where the fatal-signal handlers run, so that even a stack overflow can put the terminal back.
    alignas(16) char signal_stack[64 * 1024];
};
SessionState g_session;
static_assert(ATOMIC_BOOL_LOCK_FREE == 2, "the handlers' lock must be lock-free");

sigset_t handled_signals();

// Async-signal-safe: lock-free, and the handled signals are blocked while it is held, so no
// handler can come on the holding thread and wait for it (a handler has them blocked already).
struct TerminalLock {
    sigset_t before;
    TerminalLock() {
        const sigset_t handled = handled_signals();
        ::pthread_sigmask(SIG_BLOCK, &handled, &before);
        while (g_session.busy.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~TerminalLock() {
        g_session.busy.clear(std::memory_order_release);
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    TerminalLock(const TerminalLock&) = delete;
    TerminalLock& operator=(const TerminalLock&) = delete;
};

termios make_raw(termios t) {
    t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    t.c_oflag &= ~tcflag_t(OPOST);  // the writer positions every cell itself
    t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB);
    t.c_cflag |= CS8;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return t;
}

bool ignored_at_start(int sig) {
    struct sigaction old {};
    return ::sigaction(sig, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN;
}

// Async-signal-safe only: restore, then die of the same signal so the parent sees it.
extern "C" void on_fatal_signal(int sig) {
    // A continue that arrives before the process is gone (killed while stopped, then continued)
    // must not take the terminal again, on this thread or another.
    {
        TerminalLock hold;
        g_session.resume_armed = 0;
    }
    TerminalSession::emergency_restore();
    ::signal(sig, SIG_DFL);
    ::raise(sig);  // blocked until the handler returns, then the default action
}

// Every handled signal: blocked while any of the handlers runs, so that none runs nested inside
// another on one thread (they share the terminal's lock).
sigset_t handled_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : IGNORABLE_FATAL) sigaddset(&set, s);
    for (int s : FAULTS) sigaddset(&set, s);
    sigaddset(&set, SIGTSTP);
    sigaddset(&set, SIGCONT);
    return set;
}

extern "C" void on_stop_signal(int sig) {
    const int saved_errno = errno;
    TerminalSession::emergency_restore();
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::raise(sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);  // stops here until continued
    // Continued (on_continue takes the terminal back once this returns): ready for the next stop.
    struct sigaction again {};
    again.sa_handler = on_stop_signal;
    again.sa_mask = handled_signals();
    ::sigaction(sig, &again, nullptr);
    errno = saved_errno;
}

// Whatever stopped the process (SIGTSTP, or a SIGSTOP from kill or a supervisor, which no handler
// sees), the shell has had the terminal meanwhile and left it in cooked mode, its own text over
// the frame: take it back and have the next frame repaint every cell, which also hides the cursor.
extern "C" void on_continue(int) {
    const int saved_errno = errno;
    TerminalLock hold;
    if (g_session.resume_armed) {
        ::tcsetattr(g_session.in_fd, TCSAFLUSH, &g_session.raw);
        [[maybe_unused]] auto n = ::write(g_session.out_fd, ENTER_ALT_SCREEN.data(), ENTER_ALT_SCREEN.size());
        g_session.screen_lost = 1;
    }
    errno = saved_errno;
}

void install_handlers() {
    stack_t alt{};
    alt.ss_sp = g_session.signal_stack;
    alt.ss_size = sizeof g_session.signal_stack;
    g_session.stack_set = ::sigaltstack(&alt, &g_session.previous_stack) == 0;

    auto install = [](int sig, void (*handler)(int), int flags) {
        struct sigaction sa {};
        sa.sa_handler = handler;
        sa.sa_flags = flags;
        sa.sa_mask = handled_signals();
        if (::sigaction(sig, &sa, &g_session.previous[g_session.replaced_count]) == 0) g_session.replaced[g_session.replaced_count++] = sig;
    };
    for (int sig : IGNORABLE_FATAL) {
        if (!ignored_at_start(sig)) install(sig, on_fatal_signal, SA_ONSTACK);
    }
    for (int sig : FAULTS) install(sig, on_fatal_signal, SA_ONSTACK);
    if (!ignored_at_start(SIGTSTP)) install(SIGTSTP, on_stop_signal, 0);
    // A continue cannot be ignored, so it is always handled. SA_RESTART: a refresh's reads that
    // it interrupts go on rather than fail.
    install(SIGCONT, on_continue, SA_RESTART);
}

void restore_handlers() noexcept;

// Gives the terminal and the signal handlers back, whatever state the session reached.
void end_session() noexcept {
    g_session.resume_armed = 0;
    TerminalSession::emergency_restore();
    g_session.restore_armed = 0;
    restore_handlers();
    g_session.live = false;
}

void restore_handlers() noexcept {
    while (g_session.replaced_count > 0) {
        --g_session.replaced_count;
        ::sigaction(g_session.replaced[g_session.replaced_count], &g_session.previous[g_session.replaced_count], nullptr);
    }
    if (g_session.stack_set) ::sigaltstack(&g_session.previous_stack, nullptr);
    g_session.stack_set = false;
}

}  // namespace

TerminalSession::TerminalSession(int in_fd, int out_fd) : in_fd_(in_fd), out_fd_(out_fd) {
    if (g_session.live) throw std::logic_error("a terminal session is already live");
    install_handlers();
    g_session.live = true;
    try {
        if (::tcgetattr(in_fd_, &saved_) < 0) throw_errno("Failed to read the terminal attributes");
        const termios raw = make_raw(saved_);
        if (::tcsetattr(in_fd_, TCSAFLUSH, &raw) < 0) throw_errno("Failed to enter raw mode");
        g_session.in_fd = in_fd_;
        g_session.out_fd = out_fd_;
        g_session.saved = saved_;
        g_session.screen_lost = 0;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        g_session.restore_armed = 1;
        // What the terminal took of the request, for the continue to set again.
        if (::tcgetattr(in_fd_, &g_session.raw) == 0) {
            std::atomic_signal_fence(std::memory_order_seq_cst);
            g_session.resume_armed = 1;
        }
        write_or_throw(out_fd_, ENTER_ALT_SCREEN);
    } catch (...) {
        end_session();
        throw;
    }
}

TerminalSession::~TerminalSession() { end_session(); }

void TerminalSession::leave() {
    if (left_) return;
    g_session.resume_armed = 0;
    // TCSAFLUSH: keys typed at the program must not spill into the shell.
    if (::tcsetattr(in_fd_, TCSAFLUSH, &saved_) < 0) throw_errno("Failed to leave raw mode");
    write_or_throw(out_fd_, LEAVE_ALT_SCREEN);
    left_ = true;
}

void TerminalSession::finish() noexcept {
    g_session.resume_armed = 0;
    g_session.restore_armed = 0;
}

bool TerminalSession::take_screen_lost() noexcept {
    if (!g_session.screen_lost) return false;
    g_session.screen_lost = 0;
    return true;
}

void TerminalSession::emergency_restore() noexcept {
    TerminalLock hold;
    if (!g_session.restore_armed) return;
    [[maybe_unused]] ssize_t n = ::write(g_session.out_fd, RESTORE_BYTES.data(), RESTORE_BYTES.size());
    // TCSANOW: inside a signal handler nothing may wait for the output to drain. Keys typed at
    // the program are discarded all the same, as on a normal exit, so none spill into the shell.
    ::tcsetattr(g_session.in_fd, TCSANOW, &g_session.saved);
    ::tcflush(g_session.in_fd, TCIFLUSH);
}

}  // namespace tui
