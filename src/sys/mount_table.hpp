#pragma once
// The mount table (<root>/proc/self/mounts) and which of its filesystems the disk panel shows.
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

}  // namespace sys
