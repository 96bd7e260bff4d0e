/*
 * Holds the byte counters of a fixed set of interfaces and turns totals into rates. Each refresh
 * overwrites one buffer, which the totals then sum; compute_rates keeps nothing, so its caller
 * must supply the earlier totals.
 */
#include "metrics/network.hpp"

namespace metrics {

namespace {

uint64_t add_saturating(uint64_t a, uint64_t b) {
    uint64_t sum = a + b;
    // Unsigned addition wraps on overflow, and a wrapped sum is smaller than either operand.
    return sum < a ? UINT64_MAX : sum;
}

}  // namespace

// bytes_ takes its size from net_, so net_ must stay declared first in the class.
InterfaceTable::InterfaceTable(const std::string& root) : net_(root), bytes_(net_.size()) {
    // The second read is part of construction, so a caller's first refresh compares with fresh figures.
    refresh();
    refresh();
}

void InterfaceTable::refresh() { net_.read_all(bytes_); }

uint64_t InterfaceTable::rx_total() const {
    uint64_t total = 0;
    for (const sys::NetBytes& b : bytes_) total = add_saturating(total, b.rx);
    return total;
}

uint64_t InterfaceTable::tx_total() const {
    uint64_t total = 0;
    for (const sys::NetBytes& b : bytes_) total = add_saturating(total, b.tx);
    return total;
}

std::vector<std::string> InterfaceTable::names() const {
    std::vector<std::string> out;
    out.reserve(net_.size());
    for (std::size_t i = 0; i < net_.size(); ++i) out.push_back(net_.name(i));
    return out;
}

Rates compute_rates(uint64_t prev_rx_total, uint64_t prev_tx_total, const Snapshot& snapshot, Duration elapsed) {
    double t = elapsed.as_secs_f64();
    // Also prevents division by zero: 5000 bytes over no time gives 5000000 per second.
    if (t < 0.001) t = 0.001;
    uint64_t d_rx = snapshot.net_rx_total > prev_rx_total ? snapshot.net_rx_total - prev_rx_total : 0;
    uint64_t d_tx = snapshot.net_tx_total > prev_tx_total ? snapshot.net_tx_total - prev_tx_total : 0;
    return Rates{static_cast<double>(d_rx) / t, static_cast<double>(d_tx) / t};
}

}  // namespace metrics
