/*
 * Turns key presses into changes of AppState. handle_key serves the keys that work whatever the
 * focus, then hands what is left to handle_proc_key while the process list has the focus. Sort
 * keys end in resort, which orders the rows in place and then clamps the selection to them. The
 * KeyAnswer returned tells the caller to quit, that the key was taken, or that it meant nothing.
 */
#include "app.hpp"

#include <algorithm>

namespace app {

namespace {

constexpr Duration INTERVAL_STEP = Duration::from_ms(INTERVAL_MS_STEP);
constexpr Duration INTERVAL_MIN = Duration::from_ms(INTERVAL_MS_MIN);
constexpr Duration INTERVAL_MAX = Duration::from_ms(INTERVAL_MS_MAX);
constexpr std::size_t PAGE_STEP = 10;

// Steps saturate at both ends; an empty list pins the selection at 0.
void move_selection(AppState& state, std::size_t step, bool up) {
    const std::size_t n = state.snapshot.procs.size();
    if (n == 0) {
        state.selected = 0;
        return;
    }
    const std::size_t s = state.selected;
    // Both ends are tested before the arithmetic because std::size_t wraps. Page Up from row 4
    // gives 0 rather than 4 - 10; Page Down from row 95 of 100 gives 105, which the next line cuts
    // to 99.
    const std::size_t target = up ? (s > step ? s - step : 0) : (s > SIZE_MAX - step ? SIZE_MAX : s + step);
    state.selected = std::min(target, n - 1);
}

KeyAnswer handle_proc_key(AppState& state, const tui::KeyEvent& key) {
    using tui::KeyCode;
    switch (key.code) {
    case KeyCode::Up: move_selection(state, 1, true); return KeyAnswer::Handled;
    case KeyCode::Down: move_selection(state, 1, false); return KeyAnswer::Handled;
    case KeyCode::PageUp: move_selection(state, PAGE_STEP, true); return KeyAnswer::Handled;
    case KeyCode::PageDown: move_selection(state, PAGE_STEP, false); return KeyAnswer::Handled;
    case KeyCode::Char: break;
    default: return KeyAnswer::Ignored;
    }
    switch (key.ch) {
    case U'p': set_sort_key(state, metrics::SortKey::Pid); return KeyAnswer::Handled;
    case U'c': set_sort_key(state, metrics::SortKey::Cpu); return KeyAnswer::Handled;
    case U'm': set_sort_key(state, metrics::SortKey::Mem); return KeyAnswer::Handled;
    case U'r': toggle_sort_direction(state); return KeyAnswer::Handled;
    case U'k': move_selection(state, 1, true); return KeyAnswer::Handled;
    case U'j': move_selection(state, 1, false); return KeyAnswer::Handled;
    default: return KeyAnswer::Ignored;
    }
}

}  // namespace

// Modifiers are deliberately never looked at: Ctrl+Q quits like q, Ctrl+C sorts like c.
KeyAnswer handle_key(AppState& state, const tui::KeyEvent& key) {
    using tui::KeyCode;
    switch (key.code) {
    case KeyCode::Esc: return KeyAnswer::Quit;
    case KeyCode::Tab:
        state.focus = state.focus == Focus::Proc ? Focus::Summary : Focus::Proc;
        return KeyAnswer::Handled;
    case KeyCode::Char: break;
    default: return state.focus == Focus::Proc ? handle_proc_key(state, key) : KeyAnswer::Ignored;
    }
    switch (key.ch) {
    case U'q': return KeyAnswer::Quit;
    case U' ': state.paused = !state.paused; return KeyAnswer::Handled;
    case U'+':
    case U'=': state.interval = std::min(state.interval + INTERVAL_STEP, INTERVAL_MAX); return KeyAnswer::Handled;
    // Duration subtraction stops at zero, so a step larger than the interval gives zero and
    // std::max lifts it to the minimum.
    case U'-': state.interval = std::max(state.interval - INTERVAL_STEP, INTERVAL_MIN); return KeyAnswer::Handled;
    case U'd': state.show_details = !state.show_details; return KeyAnswer::Handled;
    case U'f': state.show_all_fs = !state.show_all_fs; return KeyAnswer::Handled;
    // The focus decides: on the summary this key pauses, on the process list it goes on to
    // handle_proc_key and sorts by PID.
    case U'p':
        if (state.focus == Focus::Summary) {
            state.paused = !state.paused;
            return KeyAnswer::Handled;
        }
        break;
    default: break;
    }
    return state.focus == Focus::Proc ? handle_proc_key(state, key) : KeyAnswer::Ignored;
}

void set_sort_key(AppState& state, metrics::SortKey key) {
    // Choosing the current key again flips the direction, so pressing c while sorted by CPU
    // descending gives ascending.
    if (state.sort_key == key) {
        state.sort_desc = !state.sort_desc;
    } else {
        state.sort_key = key;
        state.sort_desc = key != metrics::SortKey::Pid;  // PID reads best ascending, the figures largest first
    }
    resort(state);
}

void toggle_sort_direction(AppState& state) {
    state.sort_desc = !state.sort_desc;
    resort(state);
}

void resort(AppState& state) {
    // The selection is an index, not a process, so after sorting the same row number may show
    // another process.
    if (state.snapshot.procs.size() >= 2) metrics::sort_rows(state.snapshot.procs, state.sort_key, state.sort_desc);
    clamp_selection(state);
}

void clamp_selection(AppState& state) {
    const std::size_t n = state.snapshot.procs.size();
    // The empty list is tested first because n - 1 would wrap and let any index through.
    state.selected = n == 0 ? 0 : std::min(state.selected, n - 1);
}

}  // namespace app
