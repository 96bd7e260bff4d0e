#pragma once
// Load averages, uptime, host name and the pid limit, each read under a root directory.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sys {

// The first three fields of <root>/proc/loadavg; all 0 when unreadable.
std::array<double, 3> read_load_avg(const std::string& root = "/");
// The machine's task count in a /proc/loadavg text ("0.12 0.34 0.56 2/1234 5678": the number
// behind the slash, every thread of every process); 0 when there is none.
std::size_t loadavg_tasks(std::string_view text);
// The pid the kernel handed out last in the reader's pid namespace (the fifth field); 0 when
// there is none.
uint32_t loadavg_last_pid(std::string_view text);
// Whole seconds since boot from <root>/proc/uptime; 0 when unreadable.
uint64_t read_uptime_secs(const std::string& root = "/");
// <root>/proc/sys/kernel/hostname, or uname's node name when that file cannot be read; trimmed,
// and nothing when empty or not UTF-8.
std::optional<std::string> read_hostname(const std::string& root = "/");

// <root>/proc/sys/kernel/pid_max: one more than the highest pid the kernel hands out; 0 when
// unreadable or not a number.
uint32_t read_pid_max(const std::string& root = "/");

}  // namespace sys
