#pragma once
// Parsers of the per-task records under /proc: stat, statm, status and cmdline.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sys {

// The fields of one /proc/<pid>/stat record that the reader uses. `comm` points into the text.
struct StatLine {
    uint32_t pid = 0;
    std::string_view comm;
    char state = 0;
    uint64_t ppid = 0;
    uint64_t utime = 0;
    uint64_t stime = 0;
    uint64_t num_threads = 0;
    uint64_t starttime = 0;
    uint64_t vsize = 0;
    // The kernel's per-CPU estimate of the resident pages; statm's figure is the exact one.
    uint64_t rss = 0;
};

// The first two fields of /proc/<pid>/statm, in pages.
struct StatmLine {
    uint64_t size = 0;
    uint64_t resident = 0;
};

// The command ends at the LAST ')': a comm may itself hold spaces, parentheses and ") (".
std::optional<StatLine> parse_stat(std::string_view text);
std::optional<StatmLine> parse_statm(std::string_view text);
// NUL-separated arguments joined by single spaces and repaired to UTF-8. The trailing run of NULs
// ends the list (a title set over the argument area leaves its rest as NULs); an empty argument
// in the middle keeps its separator. None when there are no arguments.
std::optional<std::string> join_cmdline(std::string_view text);
// The number at `position` (0: the first) of a "Key:" line of a status record.
std::optional<uint32_t> parse_status_number(std::string_view text, std::string_view key, std::size_t position = 0);
// The effective uid, the one ps's USER shows: the second number of the "Uid:" line.
inline std::optional<uint32_t> parse_status_euid(std::string_view text) { return parse_status_number(text, "Uid", 1); }
// The first field of /proc/<pid>/task/<tid>/schedstat: the nanoseconds the task has run.
std::optional<uint64_t> parse_schedstat(std::string_view text);

}  // namespace sys
