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

struct Disk {
    std::string mount_point;  // raw bytes as mounted
    std::string fs_type;
    uint64_t total = 0;      // bytes
    uint64_t available = 0;  // bytes
    // False while the first query is still unanswered (a mount that hung at start-up): both
    // figures are 0 until it answers, and then the total is taken too.
    bool measured = true;
};

// How long one pass waits for all its statvfs answers together. A healthy local filesystem
// answers in microseconds; a dead FUSE or network mount may never answer.
inline constexpr std::chrono::milliseconds SPACE_WAIT{100};

// statvfs off the caller's thread, so a mount that never answers cannot hold up the caller.
// Each query runs on a small detached thread of its own; a path whose query is still stuck in
// the kernel is not asked again until it returns, so threads never pile up, and nothing ever
// waits for a stuck query beyond the pass's limit (quitting included).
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
    // earlier pass), or no thread could be started.
    std::vector<Answer> read(const std::vector<std::string>& paths);

    struct State;  // shared with the queries still out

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
