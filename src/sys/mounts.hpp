#pragma once
// Mounted filesystems and their space: the disk panel's list, made once and refreshed.
#include <cstdint>
#include <string>
#include <vector>

#include "sys/mount_table.hpp"
#include "sys/space_reader.hpp"

namespace sys {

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
