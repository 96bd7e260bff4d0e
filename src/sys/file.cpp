#include "sys/file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace sys {
namespace {

bool read_fd(int fd, std::string& out) {
    out.clear();
    std::size_t used = 0;
    for (;;) {
        if (out.size() - used < 4096) out.resize(used + (used < 4096 ? 4096 : used));
        ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            out.clear();
            return false;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    out.resize(used);
    return true;
}

}  // namespace

std::string join_root(std::string_view root, std::string_view rel) {
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    std::string path(root);
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(rel);
    return path;
}

bool read_file_at(int dir_fd, const char* rel, std::string& out) {
    int fd = ::openat(dir_fd, rel, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        out.clear();
        return false;
    }
    bool ok = read_fd(fd, out);
    ::close(fd);
    return ok;
}

bool read_file(const std::string& path, std::string& out) { return read_file_at(AT_FDCWD, path.c_str(), out); }

std::optional<std::string> read_file(const std::string& path) {
    std::string out;
    if (!read_file(path, out)) return std::nullopt;
    return out;
}

}  // namespace sys
