#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "duration.hpp"
#include "metrics/snapshot.hpp"
#include "sys/net.hpp"

namespace metrics {

// The interfaces present at construction (every entry of <root>/sys/class/net, loopback
// included) with their cumulative byte counters. The set never changes afterwards.
class InterfaceTable {
public:
    explicit InterfaceTable(const std::string& root = "/");
    void refresh();  // reads every counter again (sys::NetClass::read_all); an unreadable one counts 0
    uint64_t rx_total() const;  // saturating sums
    uint64_t tx_total() const;
    std::vector<std::string> names() const;  // the table's own order

private:
    sys::NetClass net_;
    std::vector<sys::NetBytes> bytes_;  // by the index of net_
};

struct Rates {
    double rx = 0.0;
    double tx = 0.0;
};

// Bytes per second between two totals; a falling total gives 0, elapsed is floored at 1 ms.
Rates compute_rates(uint64_t prev_rx_total, uint64_t prev_tx_total, const Snapshot& snapshot, Duration elapsed);

}  // namespace metrics
