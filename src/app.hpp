/*
 * Declares the key handling and the sort and selection helpers that keep AppState consistent when
 * keys or refreshes change it.
 */
#pragma once
#include "state/app_state.hpp"
#include "tui/event.hpp"

namespace app {

enum class KeyAnswer { Quit, Handled, Ignored };

KeyAnswer handle_key(AppState& state, const tui::KeyEvent& key);
void set_sort_key(AppState& state, metrics::SortKey key);
void toggle_sort_direction(AppState& state);
void resort(AppState& state);
void clamp_selection(AppState& state);

}  // namespace app
