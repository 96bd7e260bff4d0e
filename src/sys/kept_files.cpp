#include "sys/kept_files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace sys {

std::optional<std::string_view> RecordReader::read(int dir_fd, const char* rel, KeptFd& fd, bool keep,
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
    if (keep && budget.kept < budget.limit) fd.keep(std::move(opened), budget);
    return std::string_view(buf, static_cast<std::size_t>(n));
}

}  // namespace sys
