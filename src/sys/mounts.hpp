#pragma once
// Mounted filesystems from <root>/proc/self/mounts and their space from statvfs.
#include <cstdint>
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
};

// The kept mounts with their space. A mount whose space cannot be read at this point is left
// out: without a total it could only ever show as an empty gauge.
std::vector<Disk> list_disks(const std::string& root = "/");
// Reads the available bytes again; a mount whose figures cannot be read keeps the previous ones.
void refresh_disk_space(const std::string& root, std::vector<Disk>& disks);

}  // namespace sys
