/*
 * Turns the text of /proc/meminfo into byte counts: one function reads the file under a given
 * root, the other picks out five keys and skips the rest.
 */
#include "sys/memory.hpp"

#include "base/line.hpp"
#include "base/number.hpp"
#include "base/path.hpp"
#include "sys/file.hpp"
#include "sys/text.hpp"

namespace sys {

MemInfo parse_meminfo(std::string_view text) {
    MemInfo info;
    // Records that the key was seen, not its value, so a reported MemAvailable of 0 is kept and
    // not replaced by free memory.
    bool have_available = false;
    while (!text.empty()) {
        std::string_view line = base::take_line(text);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = line.substr(0, colon);
        std::string_view rest = line.substr(colon + 1);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        auto kb = base::take_u64(rest);
        if (!kb) continue;
        // The file's kB are units of 1024 bytes: 2048 becomes 2097152.
        uint64_t bytes = *kb * 1024;
        if (key == "MemTotal") info.total = bytes;
        else if (key == "MemAvailable") info.available = bytes, have_available = true;
        else if (key == "MemFree") info.free = bytes;
        else if (key == "SwapTotal") info.swap_total = bytes;
        else if (key == "SwapFree") info.swap_free = bytes;
    }
    // Kernels before 3.14 have no MemAvailable; free memory is the nearest figure.
    if (!have_available) info.available = info.free;
    return info;
}

MemInfo read_meminfo(const std::string& root) {
    std::string text;
    // An unreadable file gives all zeros, not an error.
    if (!read_file(base::join_path(root, "proc/meminfo"), text)) return {};
    return parse_meminfo(text);
}

}  // namespace sys
