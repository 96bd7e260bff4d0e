#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/fd.hpp"

#include "duration.hpp"
#include "metrics/snapshot.hpp"

namespace metrics {

// The interfaces present at construction (every entry of <root>/sys/class/net, loopback
// included) with their cumulative byte counters. The set never changes afterwards.
class InterfaceTable {
public:
    explicit InterfaceTable(const std::string& root = "/");
    InterfaceTable(const InterfaceTable& other);
    InterfaceTable& operator=(const InterfaceTable& other);
    InterfaceTable(InterfaceTable&&) noexcept = default;
    InterfaceTable& operator=(InterfaceTable&&) noexcept = default;
    void refresh();  // reads every counter again; an unreadable one counts 0
    uint64_t rx_total() const;  // saturating sums
    uint64_t tx_total() const;
    std::vector<std::string> names() const;  // the table's own order

private:
    struct Entry {
        std::string name;
        uint64_t rx = 0;
        uint64_t tx = 0;
    };
    std::string root_;
    std::vector<Entry> entries_;
    // <root>/sys/class/net kept open so each counter costs one openat; copies dup it.
    base::UniqueFd dir_;
};

struct Rates {
    double rx = 0.0;
    double tx = 0.0;
};

// Bytes per second between two totals; a falling total gives 0, elapsed is floored at 1 ms.
Rates compute_rates(uint64_t prev_rx_total, uint64_t prev_tx_total, const Snapshot& snapshot, Duration elapsed);

}  // namespace metrics
