#pragma once
#include <string>
#include <string_view>

namespace base {

// `rel` below `dir`: join_path("/", "proc/stat") is "/proc/stat". A leading '/' of `rel` is
// ignored, so absolute paths (mount points, say) join below `dir` as they are.
std::string join_path(std::string_view dir, std::string_view rel);

}  // namespace base
