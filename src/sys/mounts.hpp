#pragma once
// Mounted filesystems from <root>/proc/self/mounts and their space from statvfs.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sys {

struct MountEntry {
    std::string device;
    std::string mount_point;  // octal escapes decoded, raw bytes
    std::string fs_type;
};

// "\040" and the like back into the bytes they stand for.
std::string decode_mount_field(std::string_view field);
std::vector<MountEntry> parse_mounts(std::string_view text);
// Pseudo, network and runtime filesystems that the disk panel leaves out.
bool is_excluded_mount(const MountEntry& entry);
// A filesystem on a local disk (a device node behind it, or an overlay or ZFS dataset, which live
// on one): not FUSE, not a network or cluster filesystem. Its statvfs answers from memory, so it
// may be asked on the caller's thread when no worker thread can be had, as df would ask it.
bool is_local_disk(const MountEntry& entry);

struct Disk {
    std::string mount_point;  // raw bytes as mounted
    std::string fs_type;
    uint64_t total = 0;      // bytes
    uint64_t available = 0;  // bytes
    // False while the first query is still unanswered (a mount that hung at start-up): both
    // figures are 0 until it answers, and then the total is taken too.
    bool measured = true;
    bool local = false;  // is_local_disk: asked in place when no worker can be had
};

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

// The kept mounts with their space. A mount whose space cannot be read at this point is left
// out: without a total it could only ever show as an empty gauge. One that gives no answer in
// time is kept unmeasured.
std::vector<Disk> list_disks(const std::string& root, SpaceReader& space);
std::vector<Disk> list_disks(const std::string& root = "/");
// Reads the available bytes again; a mount whose figures cannot be read, or do not come in time,
// keeps the previous ones.
void refresh_disk_space(const std::string& root, std::vector<Disk>& disks, SpaceReader& space);
void refresh_disk_space(const std::string& root, std::vector<Disk>& disks);

}  // namespace sys
