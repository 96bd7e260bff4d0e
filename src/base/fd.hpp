#pragma once
// Owning file descriptors and writing a whole buffer to one.
#include <cstddef>
#include <string_view>
#include <utility>

namespace base {

// Closes its descriptor when it goes; -1 holds none. Move-only: duplicate() for a second one.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held, if any, and holds `fd`. Inline: tens of thousands of slots
    // that hold none are moved and reset at every refresh.
    void reset(int fd = -1) {
        if (fd_ >= 0 && fd_ != fd) close_held();
        fd_ = fd;
    }
    // A new descriptor for the same open file (close-on-exec), or none when it cannot be made.
    UniqueFd duplicate() const;

private:
    void close_held() const;
    int fd_ = -1;
};

// read(2), again after EINTR: the bytes read, 0 at end of file, -1 (errno set) on failure.
long read_retry(int fd, char* buf, std::size_t size);
// pread(2) at `offset`, again after EINTR, with the same answers.
long pread_retry(int fd, char* buf, std::size_t size, long offset = 0);

// Writes all of `bytes` to `fd`, through short writes and EINTR, waiting for room on a
// non-blocking descriptor. 0 when done, else the errno of the failure (EIO for a descriptor that
// takes nothing or hung up).
int write_all(int fd, std::string_view bytes);

}  // namespace base
