#include "loop.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <termios.h>
#include <unistd.h>

#include "metrics/network.hpp"
#include "tui/backend.hpp"
#include "tui/terminal.hpp"
#include "ui/frame.hpp"

namespace {

constexpr std::string_view ENTER_ALT_SCREEN = "\x1b[?1049h";
constexpr std::string_view LEAVE_ALT_SCREEN = "\x1b[?1049l";

// The one piece of process-wide state: what the stop/continue handler needs to take the
// terminal back after `fg`, and the flag that tells the loop the screen was lost meanwhile.
struct ResumeState {
    volatile sig_atomic_t armed = 0;
    volatile sig_atomic_t screen_lost = 0;
    int fd = STDIN_FILENO;
    termios raw{};
};
ResumeState g_resume;

void write_fully(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "write to the terminal");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Async-signal-safe only: restore, then die of the same signal so the parent sees it.
void on_fatal_signal(int sig) {
    tui::emergency_restore();
    ::signal(sig, SIG_DFL);
    ::raise(sig);  // blocked until the handler returns, then the default action
}

void on_stop_signal(int sig) {
    const int saved_errno = errno;
    tui::emergency_restore();
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::raise(sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);  // stops here until continued
    // Continued: take the terminal back and let the loop repaint everything.
    struct sigaction again {};
    again.sa_handler = on_stop_signal;
    sigemptyset(&again.sa_mask);
    ::sigaction(sig, &again, nullptr);
    if (g_resume.armed) {
        ::tcsetattr(g_resume.fd, TCSAFLUSH, &g_resume.raw);
        [[maybe_unused]] auto n = ::write(STDOUT_FILENO, ENTER_ALT_SCREEN.data(), ENTER_ALT_SCREEN.size());
        g_resume.screen_lost = 1;
    }
    errno = saved_errno;
}

// Where the fatal-signal handlers run, so that even a stack overflow can put the terminal back.
alignas(16) char g_signal_stack[64 * 1024];

// A signal the parent set to be ignored (nohup, a shell without job control) stays ignored.
bool ignored_at_start(int sig) {
    struct sigaction old {};
    return ::sigaction(sig, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN;
}

void install_signal_handlers() {
    stack_t alt{};
    alt.ss_sp = g_signal_stack;
    alt.ss_size = sizeof g_signal_stack;
    ::sigaltstack(&alt, nullptr);

    struct sigaction fatal {};
    fatal.sa_handler = on_fatal_signal;
    fatal.sa_flags = SA_ONSTACK;
    sigemptyset(&fatal.sa_mask);
    for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
        if (!ignored_at_start(sig)) ::sigaction(sig, &fatal, nullptr);
    }
    // Faults are never really ignored by the kernel: these always restore.
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &fatal, nullptr);

    struct sigaction stop {};
    stop.sa_handler = on_stop_signal;
    sigemptyset(&stop.sa_mask);
    if (!ignored_at_start(SIGTSTP)) ::sigaction(SIGTSTP, &stop, nullptr);

    // Inherited as ignored, it would have the kernel reap nvidia-smi before its status is read.
    ::signal(SIGCHLD, SIG_DFL);

    // A vanished terminal then shows up as a write error, not a silent death mid-frame.
    ::signal(SIGPIPE, SIG_IGN);
}

class TerminalPorts final : public LoopPorts {
public:
    TerminalPorts(tui::Terminal& terminal, tui::EventSource& events, SystemCollector& collector)
        : terminal_(terminal), events_(events), collector_(collector) {}

    LoopClock::time_point now() override { return LoopClock::now(); }
    std::optional<tui::Event> wait_event(std::chrono::milliseconds timeout) override { return events_.wait(timeout); }
    RefreshResult refresh() override { return collector_.refresh(); }
    void draw(const AppState& state) override { draw_frame(terminal_, state); }
    bool take_screen_lost() override {
        if (!g_resume.screen_lost) return false;
        g_resume.screen_lost = 0;
        return true;
    }
    void invalidate() override { terminal_.invalidate(); }

private:
    tui::Terminal& terminal_;
    tui::EventSource& events_;
    SystemCollector& collector_;
};

}  // namespace

AppState initial_state(const Config& config, Snapshot first) {
    AppState state;
    state.snapshot = std::move(first);
    state.interval = Duration::from_ms(config.interval_ms);
    sort_rows(state.snapshot.procs, state.sort_key, state.sort_desc);
    return state;
}

void apply_refresh(AppState& state, RefreshResult result) {
    const uint64_t prev_rx = state.snapshot.net_rx_total;
    const uint64_t prev_tx = state.snapshot.net_tx_total;
    sort_rows(result.snapshot.procs, state.sort_key, state.sort_desc);
    const Rates rates = compute_rates(prev_rx, prev_tx, result.snapshot, result.elapsed);
    state.rx_rate = rates.rx;
    state.tx_rate = rates.tx;
    state.snapshot = std::move(result.snapshot);
    clamp_selection(state);
}

void run_loop(AppState& state, LoopPorts& ports, LoopClock::time_point last_refresh) {
    bool draw_now = true;
    for (;;) {
        if (ports.take_screen_lost()) {
            ports.invalidate();
            draw_now = true;
        }
        if (draw_now) {
            ports.draw(state);
            draw_now = false;
        }
        if (auto event = ports.wait_event(INPUT_WAIT)) {
            if (auto* key = std::get_if<tui::KeyEvent>(&*event)) {
                // Held keys and releases count for nothing, not even as a wake-up.
                if (key->kind != tui::KeyKind::Press) continue;
                switch (handle_key(state, *key)) {
                case KeyAnswer::Quit: return;
                case KeyAnswer::Handled: draw_now = true; break;
                case KeyAnswer::Ignored: break;
                }
            }
            // A resize alone draws nothing: the next frame picks up the new size.
        }
        if (!state.paused) {
            const LoopClock::time_point now = ports.now();
            // A clock reading before the last refresh counts as no time passed.
            const Duration passed = Duration::from_chrono(now - last_refresh);
            if (passed >= state.interval) {
                // The old rows are never drawn again: freeing them before the new ones are
                // built halves what a refresh holds at its peak (peak RSS: bench/results).
                state.snapshot.procs = std::vector<ProcRow>();
                apply_refresh(state, ports.refresh());
                last_refresh = ports.now();
                draw_now = true;
            }
        }
    }
}

int run(const Config& config) {
    // Checked first so that nothing is ever written into a pipe or a file.
    if (!::isatty(STDIN_FILENO)) throw std::runtime_error("standard input is not a terminal");
    if (!::isatty(STDOUT_FILENO)) throw std::runtime_error("standard output is not a terminal");
    // Below this limit figures would silently go missing; said before the screen is taken.
    ensure_open_file_limit();

    install_signal_handlers();
    tui::RawMode raw(STDIN_FILENO);
    tui::arm_emergency_restore(STDIN_FILENO, raw.saved());
    termios raw_attrs{};
    if (::tcgetattr(STDIN_FILENO, &raw_attrs) == 0) {
        g_resume.fd = STDIN_FILENO;
        g_resume.raw = raw_attrs;
        g_resume.armed = 1;
    }
    try {
        write_fully(STDOUT_FILENO, ENTER_ALT_SCREEN);
        tui::Terminal terminal(STDOUT_FILENO);
        tui::EventSource events(STDIN_FILENO);
        SystemCollector collector;
        AppState state = initial_state(config, collector.refresh().snapshot);
        TerminalPorts ports(terminal, events, collector);
        run_loop(state, ports, LoopClock::now());

        g_resume.armed = 0;
        raw.leave();
        terminal.write_all(LEAVE_ALT_SCREEN);
        terminal.show_cursor();
        tui::disarm_emergency_restore();
        return 0;
    } catch (...) {
        // Never leave the user's shell in raw mode or on the alternate screen.
        g_resume.armed = 0;
        tui::emergency_restore();
        tui::disarm_emergency_restore();
        throw;
    }
}
