#pragma once
// The network interfaces of sysfs (<root>/sys/class/net) and their byte counters, read for all
// of them at once from <root>/proc/net/dev.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/fd.hpp"

namespace sys {

struct NetBytes {
    uint64_t rx = 0;
    uint64_t tx = 0;
};

struct NetDevLine {
    std::string_view name;  // into the parsed text
    NetBytes bytes;
};

// The lines of /proc/net/dev that give an interface and its counters: a name of at most 15 bytes
// without blanks, a colon and sixteen decimal counters, received bytes the first and sent bytes
// the ninth. Headers and any other line are left out.
std::vector<NetDevLine> parse_net_dev(std::string_view text);

// Every entry of <root>/sys/class/net (loopback included), as listed once at construction. The
// directory and <root>/proc/net/dev are kept open, so that each sysfs counter costs one openat
// and the whole table one read; a copy has descriptors of its own.
class NetClass {
public:
    explicit NetClass(const std::string& root = "/");
    NetClass(const NetClass& other);
    NetClass& operator=(const NetClass& other);
    NetClass(NetClass&&) noexcept = default;
    NetClass& operator=(NetClass&&) noexcept = default;

    std::size_t size() const { return interfaces_.size(); }
    const std::string& name(std::size_t i) const { return interfaces_[i].name; }
    // The rx_bytes and tx_bytes counters of interface `i` from sysfs; a counter that cannot be
    // read, or whose text is not one decimal number, counts 0.
    NetBytes read_bytes(std::size_t i) const;
    // Every interface's counters, by index: one read of <root>/proc/net/dev (the same kernel
    // counters as sysfs's statistics), and sysfs for an interface it does not list or when it
    // cannot be read.
    void read_all(std::vector<NetBytes>& out);

private:
    struct Interface {
        std::string name;
        std::string rx_path;  // relative to the directory
        std::string tx_path;
    };
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    };
    std::vector<Interface> interfaces_;
    base::UniqueFd dir_;
    std::string dev_path_;  // <root>/proc/net/dev
    base::UniqueFd dev_;    // kept open: opening it costs more than reading it
    std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> by_name_;
    std::string dev_text_;     // storage reused from one read to the next
    std::vector<bool> listed_;  // by index, at the last read

    bool read_dev_text();
};

}  // namespace sys
