/*
 * Reads whole files and lists directories through raw descriptors, reporting failure in the return
 * value. The path and descriptor variants share two helpers: read_fd fills a string up to end of
 * file, and list_fd drains a directory stream. read_trimmed builds on read_file.
 */
#include "sys/file.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/fd.hpp"
#include "base/utf8.hpp"
#include "sys/text.hpp"

namespace sys {
namespace {

// From the current offset with read(), or from the start with pread() (the offset left alone).
bool read_fd(int fd, std::string& out, bool from_start = false) {
    out.clear();
    std::size_t used = 0;
    for (;;) {
        // Grows by content, since /proc files report a size of 0. At least 4096 bytes are free
        // before each read, and from 4096 used bytes on the buffer doubles: 4096 read makes it
        // 8192.
        if (out.size() - used < 4096) out.resize(used + (used < 4096 ? 4096 : used));
        long n = from_start ? base::pread_retry(fd, out.data() + used, out.size() - used, static_cast<long>(used))
                            : base::read_retry(fd, out.data() + used, out.size() - used);
        if (n < 0) {
            out.clear();
            return false;
        }
        // A short read does not end the loop; just a read of 0 bytes does.
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    out.resize(used);
    return true;
}

// Lists the directory open at `fd`, which the stream takes over and closes.
std::optional<std::vector<std::string>> list_fd(base::UniqueFd fd) {
    if (!fd.valid()) return std::nullopt;
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) return std::nullopt;
    // Released once the stream owns the descriptor, so closedir alone closes it; had fdopendir
    // failed, the UniqueFd would still close it.
    fd.release();
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

}  // namespace

std::optional<std::vector<std::string>> list_dir(const std::string& path) {
    return list_fd(base::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
}

std::optional<std::vector<std::string>> list_dir_at(const base::UniqueFd& dir) {
    // A duplicate for the stream to own, so the caller's descriptor stays open.
    return list_fd(dir.duplicate());
}

bool read_file_at(int dir_fd, const char* rel, std::string& out) {
    base::UniqueFd fd(::openat(dir_fd, rel, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        out.clear();
        return false;
    }
    return read_fd(fd.get(), out);
}

// AT_FDCWD resolves a relative path against the working directory; an absolute path ignores it.
bool read_file(const std::string& path, std::string& out) { return read_file_at(AT_FDCWD, path.c_str(), out); }

bool reread_file(int fd, std::string& out) { return read_fd(fd, out, true); }

std::optional<std::string> read_trimmed(const std::string& path) {
    std::string text;
    if (!read_file(path, text) || !base::is_valid_utf8(text)) return std::nullopt;
    return std::string(trim_unicode_space(text));
}

}  // namespace sys
