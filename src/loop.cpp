#include "loop.hpp"

#include <csignal>
#include <stdexcept>

#include <unistd.h>

#include "metrics/network.hpp"
#include "tui/event_source.hpp"
#include "tui/session.hpp"
#include "tui/terminal.hpp"
#include "ui/frame.hpp"

namespace app {

namespace {

void set_process_signals() {
    // Inherited as ignored, it would have the kernel reap nvidia-smi before its status is read.
    ::signal(SIGCHLD, SIG_DFL);

    // A vanished terminal then shows up as a write error, not a silent death mid-frame.
    ::signal(SIGPIPE, SIG_IGN);
}

class TerminalPorts final : public LoopPorts {
public:
    TerminalPorts(tui::TerminalSession& session, tui::Terminal& terminal, tui::EventSource& events,
                  metrics::SystemCollector& collector)
        : session_(session), terminal_(terminal), events_(events), collector_(collector) {}

    LoopClock::time_point now() override { return LoopClock::now(); }
    std::optional<tui::Event> wait_event(std::chrono::milliseconds timeout) override { return events_.wait(timeout); }
    metrics::RefreshResult refresh() override { return collector_.refresh(); }
    void draw(const AppState& state) override {
        ui::draw_frame(terminal_, state);
        // The process in the details pane is read in full at the next refresh, whatever it did.
        const auto& procs = state.snapshot.procs;
        collector_.watch(state.show_details && state.selected < procs.size() ? procs[state.selected].pid : 0);
    }
    bool take_screen_lost() override { return session_.take_screen_lost(); }
    void invalidate() override { terminal_.invalidate(); }

private:
    tui::TerminalSession& session_;
    tui::Terminal& terminal_;
    tui::EventSource& events_;
    metrics::SystemCollector& collector_;
};

}  // namespace

AppState initial_state(const Config& config, metrics::Snapshot first) {
    AppState state;
    state.snapshot = std::move(first);
    state.interval = Duration::from_ms(config.interval_ms);
    metrics::sort_rows(state.snapshot.procs, state.sort_key, state.sort_desc);
    return state;
}

void apply_refresh(AppState& state, metrics::RefreshResult result) {
    const uint64_t prev_rx = state.snapshot.net_rx_total;
    const uint64_t prev_tx = state.snapshot.net_tx_total;
    metrics::sort_rows(result.snapshot.procs, state.sort_key, state.sort_desc);
    const metrics::Rates rates = metrics::compute_rates(prev_rx, prev_tx, result.snapshot, result.elapsed);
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
                state.snapshot.procs = std::vector<metrics::ProcRow>();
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
    metrics::ensure_open_file_limit();

    set_process_signals();
    // Destroyed last: on an error the terminal handle shows the cursor, then this puts back the rest.
    tui::TerminalSession session(STDIN_FILENO, STDOUT_FILENO);
    tui::Terminal terminal(STDOUT_FILENO);
    tui::EventSource events(STDIN_FILENO);
    metrics::SystemCollector collector;
    AppState state = initial_state(config, collector.refresh().snapshot);
    TerminalPorts ports(session, terminal, events, collector);
    run_loop(state, ports, LoopClock::now());

    session.leave();
    terminal.show_cursor();
    session.finish();
    return 0;
}

}  // namespace app
