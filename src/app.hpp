#pragma once
#include <cstddef>

#include "duration.hpp"
#include "metrics/snapshot.hpp"
#include "tui/event.hpp"

enum class Focus { Summary, Proc };

// Everything on screen that is not measured, plus the latest snapshot.
struct AppState {
    Snapshot snapshot;
    Duration interval = Duration::from_ms(1000);
    double rx_rate = 0.0;
    double tx_rate = 0.0;
    std::size_t selected = 0;
    bool paused = false;
    bool show_details = false;
    bool show_all_fs = false;
    Focus focus = Focus::Proc;
    SortKey sort_key = SortKey::Cpu;
    bool sort_desc = true;
};

enum class KeyAnswer { Quit, Handled, Ignored };

KeyAnswer handle_key(AppState& state, const tui::KeyEvent& key);
void set_sort_key(AppState& state, SortKey key);
void toggle_sort_direction(AppState& state);
void resort(AppState& state);
void clamp_selection(AppState& state);
