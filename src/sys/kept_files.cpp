#include "sys/kept_files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace sys {

std::optional<std::string_view> RecordReader::read(int dir_fd, const char* rel, KeptFd& fd, Keep keep,
                                                   FdBudget& budget) {
    char* buf = buf_.get();
    if (fd.valid()) {
        long n = base::pread_retry(fd.get(), buf, BUFFER - 1);
        if (n > 0) {
            if (budget.kept > budget.limit) fd.reset();
            return std::string_view(buf, static_cast<std::size_t>(n));
        }
        fd.reset();
    }
    base::UniqueFd opened(::openat(dir_fd, rel, O_RDONLY | O_CLOEXEC));
    if (!opened.valid()) {
        if (errno == EMFILE || errno == ENFILE) {
            const std::size_t kept = budget.kept;
            budget.limit = kept > EMFILE_SLACK ? kept - EMFILE_SLACK : 0;
        }
        return std::nullopt;
    }
    long n = base::read_retry(opened.get(), buf, BUFFER - 1);
    if (n <= 0) return std::nullopt;
    if (budget.room_for(keep)) fd.keep(std::move(opened), budget);
    return std::string_view(buf, static_cast<std::size_t>(n));
}

namespace {

// pread from the start until the end of the file; false on a failure. A read that fills less
// than it asked for has reached the end (a command line is read to its end or to where the
// process's memory stops answering), which saves the call that would only say so.
bool pread_whole(int fd, std::string& out) {
    out.clear();
    std::size_t used = 0;
    for (;;) {
        if (out.size() - used < 4096) out.resize(used + (used < 4096 ? 4096 : used));
        const std::size_t room = out.size() - used;
        long n = base::pread_retry(fd, out.data() + used, room, static_cast<long>(used));
        if (n < 0) return false;
        used += static_cast<std::size_t>(n);
        if (static_cast<std::size_t>(n) < room) break;
    }
    out.resize(used);
    return true;
}

}  // namespace

bool RecordReader::read_all(int dir_fd, const char* rel, KeptFd& fd, Keep keep, FdBudget& budget, std::string& out) {
    if (fd.valid()) {
        if (pread_whole(fd.get(), out)) {
            if (budget.kept > budget.limit) fd.reset();
            return true;
        }
        fd.reset();
    }
    base::UniqueFd opened(::openat(dir_fd, rel, O_RDONLY | O_CLOEXEC));
    if (!opened.valid() || !pread_whole(opened.get(), out)) {
        out.clear();
        return false;
    }
    if (budget.room_for(keep)) fd.keep(std::move(opened), budget);
    return true;
}

}  // namespace sys
