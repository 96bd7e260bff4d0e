#pragma once
#include <chrono>
#include <optional>

#include "app.hpp"
#include "cli.hpp"
#include "metrics/collector.hpp"
#include "tui/event.hpp"

namespace app {

using LoopClock = std::chrono::steady_clock;

// Longest wait for a key before the refresh deadline is checked again.
inline constexpr std::chrono::milliseconds INPUT_WAIT{50};

// Everything the loop touches outside the state, so a test can drive it with fake time and keys.
class LoopPorts {
public:
    virtual ~LoopPorts() = default;
    virtual LoopClock::time_point now() = 0;
    virtual std::optional<tui::Event> wait_event(std::chrono::milliseconds timeout) = 0;
    virtual metrics::RefreshResult refresh() = 0;
    virtual void draw(const AppState& state) = 0;
    // True once after the screen was lost (resumed after a stop): the next frame redraws every cell.
    virtual bool take_screen_lost() { return false; }
    virtual void invalidate() {}
};

// The state after the first refresh: rows ordered by CPU, larger first; rates 0.
AppState initial_state(const Config& config, metrics::Snapshot first);

// Replaces the snapshot with a fresh one, keeping the rows ordered and the selection valid.
void apply_refresh(AppState& state, metrics::RefreshResult result);

// Draws, then waits for keys and refreshes when due, until a quit key. Terminal errors propagate.
void run_loop(AppState& state, LoopPorts& ports, LoopClock::time_point last_refresh);

// The whole run after the command line: terminal set-up, the loop, the exit sequence.
// Returns the exit status; throws on terminal errors after putting the terminal back.
int run(const Config& config);

}  // namespace app
