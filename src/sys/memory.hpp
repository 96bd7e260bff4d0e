#pragma once
// Memory and swap from <root>/proc/meminfo, in bytes.
#include <cstdint>
#include <string>
#include <string_view>

namespace sys {

struct MemInfo {
    uint64_t total = 0;
    uint64_t available = 0;
    uint64_t free = 0;
    uint64_t swap_total = 0;
    uint64_t swap_free = 0;
};

MemInfo parse_meminfo(std::string_view text);
MemInfo read_meminfo(const std::string& root = "/");

}  // namespace sys
