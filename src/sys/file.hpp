#pragma once
// Whole-file reads for the small files of /proc, /sys and /etc; none of them throws.
#include <optional>
#include <string>
#include <vector>

#include "base/fd.hpp"

namespace sys {

// Whether `root` is the machine's own root rather than a fixture tree: only there do the
// kernel's own interfaces (process clocks, the user database, statvfs) speak for what is read.
inline bool is_live_root(const std::string& root) { return root.empty() || root == "/"; }

// Reads the whole file into `out` (its storage is reused); false when it cannot be opened or read.
bool read_file(const std::string& path, std::string& out);
// The same, relative to an open directory.
bool read_file_at(int dir_fd, const char* rel, std::string& out);
// The whole of a file kept open, read again from its start (a /proc file made afresh by each read
// from offset 0 costs no open); false when it cannot be read that way.
bool reread_file(int fd, std::string& out);

// Entry names of a directory in listing order, "." and ".." left out; nullopt when it cannot be
// listed. The second lists an open directory and leaves its descriptor open.
std::optional<std::vector<std::string>> list_dir(const std::string& path);
std::optional<std::vector<std::string>> list_dir_at(const base::UniqueFd& dir);

// The whole file as UTF-8 trimmed of Unicode white space (sysfs texts); nullopt when it cannot be
// read or is not valid UTF-8.
std::optional<std::string> read_trimmed(const std::string& path);

}  // namespace sys
