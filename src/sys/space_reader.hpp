#pragma once
// The space of filesystems from statvfs, asked off the caller's thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sys {

// How long one pass waits for all its statvfs answers together. A healthy local filesystem
// answers in microseconds; a dead FUSE or network mount may never answer.
inline constexpr std::chrono::milliseconds SPACE_WAIT{100};

// statvfs off the caller's thread, so a mount that never answers cannot hold up the caller.
// Long-lived workers take the pass's queries one after another; the caller only waits. A path
// whose query is still stuck in the kernel is not asked again until it returns. A worker that has
// spent a quarter of the wait on one query is left to it, and the rest of the queue goes to
// another (a spare left over from an earlier such case, or a new thread), so one stuck mount
// point holds up nothing else and stuck threads number at most the stuck mount points. Nothing
// ever waits for a stuck query beyond the pass's limit, quitting included. Workers are named
// "statvfs" while they query and "statvfs-idle" while they wait for the next pass.
class SpaceReader {
public:
    struct Answer {
        enum Kind { Ok, Failed, Pending } kind = Pending;
        uint64_t total = 0;
        uint64_t available = 0;
    };

    explicit SpaceReader(std::chrono::milliseconds wait = SPACE_WAIT);
    ~SpaceReader();
    SpaceReader(SpaceReader&&) noexcept;
    SpaceReader& operator=(SpaceReader&&) noexcept;

    // One answer per path, in order. Pending: no answer within the limit (nor a late one from an
    // earlier pass), or no worker could be had. When none can be had (a task limit reached), the
    // paths marked in `local` (is_local_disk; none when it is empty) are asked on this thread.
    std::vector<Answer> read(const std::vector<std::string>& paths, const std::vector<bool>& local = {});

    struct State;  // shared with the workers

private:
    std::shared_ptr<State> state_;
    std::chrono::milliseconds wait_;
};

// Bytes from statvfs's block counts, saturating: a hostile FUSE daemon may report any counts.
uint64_t block_bytes(uint64_t blocks, uint64_t block_size);

}  // namespace sys
