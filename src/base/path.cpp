/*
 * Joins two paths as text, so an empty `dir` gives a path from the root.
 */
#include "base/path.hpp"

namespace base {

std::string join_path(std::string_view dir, std::string_view rel) {
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    std::string path(dir);
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(rel);
    return path;
}

}  // namespace base
