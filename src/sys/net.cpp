#include "sys/net.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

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
    ssize_t n;
    do {
        n = ::read(fd.get(), buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n <= 0 || static_cast<std::size_t>(n) == sizeof buf) return 0;
    return parse_counter(std::string_view(buf, static_cast<std::size_t>(n)));
}

}  // namespace

NetClass::NetClass(const std::string& root) {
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
}

NetClass::NetClass(const NetClass& other) : interfaces_(other.interfaces_), dir_(other.dir_.duplicate()) {}

NetClass& NetClass::operator=(const NetClass& other) {
    if (this != &other) *this = NetClass(other);
    return *this;
}

NetBytes NetClass::read_bytes(std::size_t i) const {
    const Interface& iface = interfaces_[i];
    return NetBytes{read_counter(dir_.get(), iface.rx_path), read_counter(dir_.get(), iface.tx_path)};
}

}  // namespace sys
