#include "sys/mounts.hpp"
#include "sys/text.hpp"

#include <array>
#include <sys/statvfs.h>

#include "sys/file.hpp"

namespace sys {
namespace {

constexpr std::array<std::string_view, 14> EXCLUDED_TYPES = {
    "rootfs", "sysfs",    "proc",       "tmpfs",   "devtmpfs", "cgroup", "cgroup2",
    "pstore", "squashfs", "rpc_pipefs", "iso9660", "nfs",      "nfs4",   "cifs",
};

bool is_octal(char c) { return c >= '0' && c <= '7'; }

struct Space {
    uint64_t total = 0;
    uint64_t available = 0;
};

bool read_space(const std::string& root, const std::string& mount_point, Space& space) {
    struct statvfs st{};
    if (::statvfs(join_root(root, mount_point).c_str(), &st) != 0) return false;
    space.total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
    space.available = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    return true;
}

}  // namespace

std::string decode_mount_field(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
            is_octal(field[i + 3])) {
            int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            if (value <= 0xFF) {
                out.push_back(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

std::vector<MountEntry> parse_mounts(std::string_view text) {
    std::vector<MountEntry> mounts;
    while (!text.empty()) {
        std::string_view line = take_line(text);
        std::array<std::string_view, 3> fields;
        std::size_t found = 0;
        while (found < fields.size()) {
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
            if (line.empty()) break;
            auto end = line.find_first_of(" \t");
            fields[found++] = line.substr(0, end);
            line = end == std::string_view::npos ? std::string_view{} : line.substr(end);
        }
        if (found < fields.size()) continue;
        mounts.push_back({decode_mount_field(fields[0]), decode_mount_field(fields[1]), decode_mount_field(fields[2])});
    }
    return mounts;
}

bool is_excluded_mount(const MountEntry& entry) {
    for (auto type : EXCLUDED_TYPES) {
        if (entry.fs_type == type) return true;
    }
    std::string_view mp = entry.mount_point;
    if (mp.starts_with("/sys") || mp.starts_with("/proc")) return true;
    if (mp.starts_with("/run") && !mp.starts_with("/run/media")) return true;
    return entry.device.starts_with("sunrpc");
}

std::vector<Disk> list_disks(const std::string& root) {
    std::string text;
    if (!read_file(join_root(root, "proc/self/mounts"), text) && !read_file(join_root(root, "proc/mounts"), text)) {
        return {};
    }
    std::vector<Disk> disks;
    for (auto& entry : parse_mounts(text)) {
        if (is_excluded_mount(entry)) continue;
        Space space;
        if (!read_space(root, entry.mount_point, space)) continue;
        disks.push_back({std::move(entry.mount_point), std::move(entry.fs_type), space.total, space.available});
    }
    return disks;
}

void refresh_disk_space(const std::string& root, std::vector<Disk>& disks) {
    for (auto& disk : disks) {
        Space space;
        if (read_space(root, disk.mount_point, space)) disk.available = space.available;
    }
}

}  // namespace sys
