#pragma once
// Whole-file reads for the small files of /proc and /etc; none of them throws.
#include <optional>
#include <string>
#include <string_view>

#include "base/path.hpp"

namespace sys {

// `rel` below `root`: join_root("/", "proc/stat") is "/proc/stat" (base::join_path).
inline std::string join_root(std::string_view root, std::string_view rel) { return base::join_path(root, rel); }

// Reads the whole file into `out` (its storage is reused); false when it cannot be opened or read.
bool read_file(const std::string& path, std::string& out);
// The same, relative to an open directory.
bool read_file_at(int dir_fd, const char* rel, std::string& out);
std::optional<std::string> read_file(const std::string& path);

}  // namespace sys
