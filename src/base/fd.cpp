/*
 * Closes and duplicates descriptors, and wraps the read and write system calls so that an
 * interrupting signal does not end them early. The wrappers take plain descriptors and leave
 * ownership with the caller.
 */
#include "base/fd.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace base {

void UniqueFd::close_held() const { ::close(fd_); }

UniqueFd UniqueFd::duplicate() const { return UniqueFd(fd_ < 0 ? -1 : ::fcntl(fd_, F_DUPFD_CLOEXEC, 0)); }

long read_retry(int fd, char* buf, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd, buf, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

long pread_retry(int fd, char* buf, std::size_t size, long offset) {
    for (;;) {
        ssize_t n = ::pread(fd, buf, size, offset);
        if (n >= 0 || errno != EINTR) return n;
    }
}

int write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pfd{fd, POLLOUT, 0};
            // Waits without a time limit until the descriptor takes bytes; the loop then repeats
            // the write from `done`.
            int r = ::poll(&pfd, 1, -1);
            if (r < 0 && errno != EINTR) return errno;
            // When POLLOUT is set as well, the write is tried again and its own errno gives the
            // reason.
            if (r > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(pfd.revents & POLLOUT)) return EIO;
            continue;
        }
        return n == 0 ? EIO : errno;
    }
    return 0;
}

}  // namespace base
