#include "metrics/network.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/fd.hpp"
#include "base/number.hpp"
#include "base/path.hpp"

namespace metrics {

namespace {

uint64_t add_saturating(uint64_t a, uint64_t b) {
    uint64_t sum = a + b;
    return sum < a ? UINT64_MAX : sum;
}

// A counter file holds one decimal number and a newline; anything else counts as 0.
uint64_t parse_counter(const char* text, std::size_t len) {
    std::string_view rest(text, len);
    auto value = base::take_u64(rest);
    if (!value) return 0;
    while (!rest.empty() && (rest.front() == '\n' || rest.front() == ' ')) rest.remove_prefix(1);
    return rest.empty() ? *value : 0;
}

uint64_t read_counter(int dir_fd, const std::string& name, const char* leaf) {
    if (dir_fd < 0) return 0;
    // A directory entry's name is at most NAME_MAX bytes, so the path fits on the stack.
    char rel[NAME_MAX + 32];
    int len = std::snprintf(rel, sizeof rel, "%s/statistics/%s", name.c_str(), leaf);
    if (len < 0 || static_cast<std::size_t>(len) >= sizeof rel) return 0;
    base::UniqueFd fd(::openat(dir_fd, rel, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return 0;
    // 20 digits and a newline at most; a longer file is not a counter.
    char buf[32];
    ssize_t n;
    do {
        n = ::read(fd.get(), buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n <= 0 || static_cast<std::size_t>(n) == sizeof buf) return 0;
    return parse_counter(buf, static_cast<std::size_t>(n));
}

}  // namespace

InterfaceTable::InterfaceTable(const InterfaceTable& other)
    : root_(other.root_), entries_(other.entries_), dir_(other.dir_.duplicate()) {}

InterfaceTable& InterfaceTable::operator=(const InterfaceTable& other) {
    if (this != &other) *this = InterfaceTable(other);
    return *this;
}

InterfaceTable::InterfaceTable(const std::string& root) : root_(root) {
    std::string path = base::join_path(root, "sys/class/net");
    dir_.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_.valid()) return;
    // List through a duplicate so the kept fd's directory stream position stays untouched.
    base::UniqueFd list_fd = dir_.duplicate();
    if (!list_fd.valid()) return;
    DIR* dir = ::fdopendir(list_fd.get());
    if (dir == nullptr) return;
    list_fd.release();  // the stream owns it now
    while (dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        entries_.push_back(Entry{entry->d_name});
    }
    ::closedir(dir);
    // The second read is part of construction, so a caller's first refresh compares with fresh figures.
    refresh();
    refresh();
}

void InterfaceTable::refresh() {
    for (Entry& e : entries_) {
        e.rx = read_counter(dir_.get(), e.name, "rx_bytes");
        e.tx = read_counter(dir_.get(), e.name, "tx_bytes");
    }
}

uint64_t InterfaceTable::rx_total() const {
    uint64_t total = 0;
    for (const Entry& e : entries_) total = add_saturating(total, e.rx);
    return total;
}

uint64_t InterfaceTable::tx_total() const {
    uint64_t total = 0;
    for (const Entry& e : entries_) total = add_saturating(total, e.tx);
    return total;
}

std::vector<std::string> InterfaceTable::names() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) out.push_back(e.name);
    return out;
}

Rates compute_rates(uint64_t prev_rx_total, uint64_t prev_tx_total, const Snapshot& snapshot, Duration elapsed) {
    double t = elapsed.as_secs_f64();
    if (t < 0.001) t = 0.001;
    uint64_t d_rx = snapshot.net_rx_total > prev_rx_total ? snapshot.net_rx_total - prev_rx_total : 0;
    uint64_t d_tx = snapshot.net_tx_total > prev_tx_total ? snapshot.net_tx_total - prev_tx_total : 0;
    return Rates{static_cast<double>(d_rx) / t, static_cast<double>(d_tx) / t};
}

}  // namespace metrics
