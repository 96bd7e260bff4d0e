#pragma once
#include <cstddef>

#include "duration.hpp"
#include "metrics/snapshot.hpp"
#include "state/interval.hpp"

namespace app {

enum class Focus { Summary, Proc };

// Everything on screen that is not measured, plus the latest snapshot.
struct AppState {
    metrics::Snapshot snapshot;
    Duration interval = Duration::from_ms(INTERVAL_MS_DEFAULT);
    double rx_rate = 0.0;
    double tx_rate = 0.0;
    std::size_t selected = 0;
    bool paused = false;
    bool show_details = false;
    bool show_all_fs = false;
    Focus focus = Focus::Proc;
    metrics::SortKey sort_key = metrics::SortKey::Cpu;
    bool sort_desc = true;
};

}  // namespace app
