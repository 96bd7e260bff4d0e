#pragma once
// Small /proc records read again and again through descriptors kept open between passes, each
// counted against a budget: a kept descriptor holds kernel memory (a page, for a record the
// kernel formats as text), so their number is capped whatever the load.
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/fd.hpp"

namespace sys {

// Which reads may keep the descriptor they open. A record read at every pass saves an open and
// a close each time; one read only in turn, once in several passes, saves far less, so it may
// keep one only while a quarter of the budget is still free for the others.
enum class Keep { No, InTurn, EveryPass };

struct FdBudget {
    std::atomic<std::size_t> kept{0};
    std::atomic<std::size_t> limit{0};
    // Records read at every pass that found no room, since the holder last gave some back.
    std::atomic<std::size_t> wanted{0};

    bool room_for(Keep keep) {
        switch (keep) {
            case Keep::No: return false;
            case Keep::InTurn: return kept + limit / 4 < limit;
            case Keep::EveryPass:
                if (kept < limit) return true;
                ++wanted;
                return false;
        }
        return false;
    }
};

// A descriptor that counts against a budget while it is held and gives its place back when it
// closes, however it goes.
class KeptFd {
public:
    KeptFd() = default;
    KeptFd(KeptFd&& other) noexcept : fd_(std::move(other.fd_)), budget_(std::exchange(other.budget_, nullptr)) {}
    KeptFd& operator=(KeptFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::move(other.fd_);
            budget_ = std::exchange(other.budget_, nullptr);
        }
        return *this;
    }
    KeptFd(const KeptFd&) = delete;
    KeptFd& operator=(const KeptFd&) = delete;
    ~KeptFd() { reset(); }

    int get() const { return fd_.get(); }
    bool valid() const { return fd_.valid(); }
    void keep(base::UniqueFd fd, FdBudget& budget) {
        reset();
        fd_ = std::move(fd);
        budget_ = &budget;
        ++budget.kept;
    }
    void reset() {
        if (budget_) {
            --budget_->kept;
            budget_ = nullptr;
        }
        fd_.reset();
    }

private:
    base::UniqueFd fd_;
    FdBudget* budget_ = nullptr;
};

// Reads the records of one /proc directory into a buffer of its own.
class RecordReader {
public:
    static constexpr std::size_t BUFFER = 4096;
    // When opening fails for want of descriptors, this many of the kept ones are given back.
    static constexpr std::size_t EMFILE_SLACK = 64;

    RecordReader() : buf_(new char[BUFFER]) {}

    // The record `rel` (below the directory `dir_fd`) through the kept descriptor `fd`, or
    // opened, read and closed; `keep` says whether a newly opened descriptor may stay, as far as
    // the budget allows. A kept descriptor is bound to the task it was opened for: once that task
    // has ended the read answers ESRCH or nothing, so a reused id is never mistaken for the old
    // task. The text stays valid until the next read.
    std::optional<std::string_view> read(int dir_fd, const char* rel, KeptFd& fd, Keep keep, FdBudget& budget);

    // The whole of a record of any length (a command line) into `out`, the same way; false when
    // it cannot be read.
    bool read_all(int dir_fd, const char* rel, KeptFd& fd, Keep keep, FdBudget& budget, std::string& out);

private:
    std::unique_ptr<char[]> buf_;
};

}  // namespace sys
