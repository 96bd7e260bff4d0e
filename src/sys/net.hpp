#pragma once
// The network interfaces of sysfs (<root>/sys/class/net) and their byte counters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/fd.hpp"

namespace sys {

struct NetBytes {
    uint64_t rx = 0;
    uint64_t tx = 0;
};

// Every entry of <root>/sys/class/net (loopback included), as listed once at construction. The
// directory is kept open so that each counter costs one openat; a copy has a descriptor of its own.
class NetClass {
public:
    explicit NetClass(const std::string& root = "/");
    NetClass(const NetClass& other);
    NetClass& operator=(const NetClass& other);
    NetClass(NetClass&&) noexcept = default;
    NetClass& operator=(NetClass&&) noexcept = default;

    std::size_t size() const { return interfaces_.size(); }
    const std::string& name(std::size_t i) const { return interfaces_[i].name; }
    // The rx_bytes and tx_bytes counters of interface `i`; a counter that cannot be read, or
    // whose text is not one decimal number, counts 0.
    NetBytes read_bytes(std::size_t i) const;

private:
    struct Interface {
        std::string name;
        std::string rx_path;  // relative to the directory
        std::string tx_path;
    };
    std::vector<Interface> interfaces_;
    base::UniqueFd dir_;
};

}  // namespace sys
