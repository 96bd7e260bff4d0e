#include "sys/net.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "base/line.hpp"
#include "base/number.hpp"
#include "base/path.hpp"
#include "sys/file.hpp"

namespace sys {

namespace {

// A counter file holds one decimal number and a newline; anything else counts as 0.
uint64_t parse_counter(std::string_view rest) {
    auto value = base::take_u64(rest);
    if (!value) return 0;
    while (!rest.empty() && (rest.front() == '\n' || rest.front() == ' ')) rest.remove_prefix(1);
    return rest.empty() ? *value : 0;
}

uint64_t read_counter(int dir_fd, const std::string& rel) {
    if (dir_fd < 0) return 0;
    base::UniqueFd fd(::openat(dir_fd, rel.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return 0;
    // 20 digits and a newline at most; a longer file is not a counter.
    char buf[32];
    long n = base::read_retry(fd.get(), buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) == sizeof buf) return 0;
    return parse_counter(std::string_view(buf, static_cast<std::size_t>(n)));
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Names the kernel can give: IFNAMSIZ less the terminating NUL, no blanks (nor '/' or ':').
constexpr std::size_t NAME_MAX_BYTES = 15;
constexpr std::size_t NET_DEV_COUNTERS = 16;
constexpr std::size_t TX_BYTES_FIELD = 8;

}  // namespace

std::vector<NetDevLine> parse_net_dev(std::string_view text) {
    std::vector<NetDevLine> lines;
    while (!text.empty()) {
        std::string_view line = base::take_line(text);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = line.substr(0, colon);
        while (!name.empty() && is_blank(name.front())) name.remove_prefix(1);
        if (name.empty() || name.size() > NAME_MAX_BYTES || name.find_first_of(" \t") != std::string_view::npos) continue;
        std::string_view rest = line.substr(colon + 1);
        uint64_t counters[NET_DEV_COUNTERS];
        std::size_t found = 0;
        for (;;) {
            while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
            if (rest.empty() || found == NET_DEV_COUNTERS) break;
            auto value = base::take_u64(rest);
            if (!value || (!rest.empty() && !is_blank(rest.front()))) break;
            counters[found++] = *value;
        }
        if (found != NET_DEV_COUNTERS || !rest.empty()) continue;
        lines.push_back({name, NetBytes{counters[0], counters[TX_BYTES_FIELD]}});
    }
    return lines;
}

NetClass::NetClass(const std::string& root)
    : dev_path_(base::join_path(root, "proc/net/dev")), dev_(::open(dev_path_.c_str(), O_RDONLY | O_CLOEXEC)) {
    std::string path = base::join_path(root, "sys/class/net");
    dir_.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_.valid()) return;
    auto names = list_dir_at(dir_);
    if (!names) return;
    interfaces_.reserve(names->size());
    for (std::string& name : *names) {
        // The paths are made once, so a refresh only opens and reads.
        std::string stats = base::join_path(name, "statistics");
        interfaces_.push_back(
            Interface{std::move(name), base::join_path(stats, "rx_bytes"), base::join_path(stats, "tx_bytes")});
    }
    // A name listed twice (not in a real directory) is looked up as its first entry.
    for (std::size_t i = 0; i < interfaces_.size(); ++i) by_name_.try_emplace(interfaces_[i].name, i);
}

// The copy opens /proc/net/dev again rather than share the original's reading position.
NetClass::NetClass(const NetClass& other)
    : interfaces_(other.interfaces_),
      dir_(other.dir_.duplicate()),
      dev_path_(other.dev_path_),
      dev_(::open(dev_path_.c_str(), O_RDONLY | O_CLOEXEC)),
      by_name_(other.by_name_) {}

NetClass& NetClass::operator=(const NetClass& other) {
    if (this != &other) *this = NetClass(other);
    return *this;
}

NetBytes NetClass::read_bytes(std::size_t i) const {
    const Interface& iface = interfaces_[i];
    return NetBytes{read_counter(dir_.get(), iface.rx_path), read_counter(dir_.get(), iface.tx_path)};
}

bool NetClass::read_dev_text() {
    if (dev_.valid()) {
        if (reread_file(dev_.get(), dev_text_)) return true;
        dev_.reset();  // not readable by position: opened at each read from now on
    }
    return read_file(dev_path_, dev_text_);
}

void NetClass::read_all(std::vector<NetBytes>& out) {
    out.assign(interfaces_.size(), NetBytes{});
    listed_.assign(interfaces_.size(), false);
    if (!interfaces_.empty() && read_dev_text()) {
        for (const NetDevLine& line : parse_net_dev(dev_text_)) {
            auto it = by_name_.find(line.name);
            if (it == by_name_.end() || listed_[it->second]) continue;
            out[it->second] = line.bytes;
            listed_[it->second] = true;
        }
    }
    for (std::size_t i = 0; i < interfaces_.size(); ++i) {
        if (!listed_[i]) out[i] = read_bytes(i);
    }
}

}  // namespace sys
