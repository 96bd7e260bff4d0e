/*
 * Builds the disk list from the mount table and later updates its figures in place. Both passes
 * hand the SpaceReader two parallel vectors, path and local flag, and match its answers back by
 * index, so the vectors must grow together. A reader kept by the caller also remembers, from one
 * pass to the next, which paths still have a query out.
 */
#include "sys/mounts.hpp"

#include "base/path.hpp"
#include "sys/file.hpp"

namespace sys {

std::vector<Disk> list_disks(const std::string& root, SpaceReader& space) {
    std::string text;
    if (!read_file(base::join_path(root, "proc/self/mounts"), text) && !read_file(base::join_path(root, "proc/mounts"), text)) {
        return {};
    }
    std::vector<MountEntry> kept;
    std::vector<std::string> paths;
    std::vector<bool> local;
    for (auto& entry : parse_mounts(text)) {
        if (is_excluded_mount(entry)) continue;
        // Path and flag are taken before the entry is moved from below.
        paths.push_back(base::join_path(root, entry.mount_point));
        local.push_back(is_local_disk(entry));
        kept.push_back(std::move(entry));
    }
    const auto answers = space.read(paths, local);
    std::vector<Disk> disks;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const auto& answer = answers[i];
        // Only a failed query drops the mount; an unanswered one passes with measured false.
        if (answer.kind == SpaceReader::Answer::Failed) continue;
        disks.push_back({std::move(kept[i].mount_point), std::move(kept[i].fs_type), answer.total, answer.available,
                         answer.kind == SpaceReader::Answer::Ok, local[i]});
    }
    return disks;
}

std::vector<Disk> list_disks(const std::string& root) {
    SpaceReader space;
    return list_disks(root, space);
}

void refresh_disk_space(const std::string& root, std::vector<Disk>& disks, SpaceReader& space) {
    std::vector<std::string> paths;
    std::vector<bool> local;
    paths.reserve(disks.size());
    local.reserve(disks.size());
    for (const auto& disk : disks) {
        paths.push_back(base::join_path(root, disk.mount_point));
        local.push_back(disk.local);
    }
    const auto answers = space.read(paths, local);
    for (std::size_t i = 0; i < disks.size(); ++i) {
        if (answers[i].kind != SpaceReader::Answer::Ok) continue;
        // The first answer after a hung start supplies the total; later passes change only the
        // available bytes.
        if (!disks[i].measured) {
            disks[i].total = answers[i].total;
            disks[i].measured = true;
        }
        disks[i].available = answers[i].available;
    }
}

void refresh_disk_space(const std::string& root, std::vector<Disk>& disks) {
    // Destroying this reader does not wait for a stuck query.
    SpaceReader space;
    refresh_disk_space(root, disks, space);
}

}  // namespace sys

