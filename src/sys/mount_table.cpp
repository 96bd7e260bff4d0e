/*
 * Splits mount-table text into entries of device, mount point and type, and answers two
 * independent questions about an entry: whether to leave it out, and whether its space is on a
 * local disk. Parsing cuts each line into views of the input and decodes the fields last, so both
 * tests see decoded strings.
 */
#include "sys/mount_table.hpp"

#include <array>

#include "base/line.hpp"
#include "sys/text.hpp"

namespace sys {
namespace {

// Compared with the whole type, so nfs does not cover nfs4 and each has its own entry.
constexpr std::array<std::string_view, 14> EXCLUDED_TYPES = {
    "rootfs", "sysfs",    "proc",       "tmpfs",   "devtmpfs", "cgroup", "cgroup2",
    "pstore", "squashfs", "rpc_pipefs", "iso9660", "nfs",      "nfs4",   "cifs",
};

// Filesystems whose space comes from a server or a cluster; FUSE ones are told by their type's prefix.
constexpr std::array<std::string_view, 13> REMOTE_TYPES = {
    "nfs",  "nfs4", "cifs",   "smb3",  "smbfs", "ceph", "9p",
    "afs",  "ncpfs", "lustre", "gfs2", "ocfs2", "virtiofs",
};

bool is_octal(char c) { return c >= '0' && c <= '7'; }

}  // namespace

std::string decode_mount_field(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Mount tables write a space inside a field as \040: 0*64 + 4*8 + 0 = 32. A backslash
        // without three octal digits behind it is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
            is_octal(field[i + 3])) {
            int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            // Three octal digits go up to 511 (\777); above 255 they fit no byte and stay as text.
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
        std::string_view line = base::take_line(text);
        std::array<std::string_view, 3> fields;
        std::size_t found = 0;
        while (found < fields.size()) {
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
            if (line.empty()) break;
            auto end = line.find_first_of(" \t");
            fields[found++] = line.substr(0, end);
            line = end == std::string_view::npos ? std::string_view{} : line.substr(end);
        }
        // Blank lines and lines with fewer than three fields are dropped; whatever follows the
        // third is ignored.
        if (found < fields.size()) continue;
        // Decoded only after the split: a space that came from \040 would otherwise end its field
        // early.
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
    // A mount on /run/media/usb stays, one on /run/user/1000 goes.
    if (mp.starts_with("/run") && !mp.starts_with("/run/media")) return true;
    return entry.device.starts_with("sunrpc");
}

bool is_local_disk(const MountEntry& entry) {
    if (entry.fs_type.starts_with("fuse")) return false;  // fuse, fuseblk, fuse.*: a daemon answers
    // Checked before the device name: gfs2 and ocfs2 are mounted from block devices, which the
    // /dev/ test below would take as local.
    for (auto type : REMOTE_TYPES) {
        if (entry.fs_type == type) return false;
    }
    // An overlay's space is its upper layer's, on the disk under a container runtime's store; a
    // ZFS dataset is named by its pool, not by a device.
    return entry.device.starts_with("/dev/") || entry.fs_type == "overlay" || entry.fs_type == "zfs";
}

}  // namespace sys
