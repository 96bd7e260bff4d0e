// The mount table: device and mount point are whatever was mounted, escaped by the kernel.
// Raw tables must give sane entries, escaped fields must decode to the bytes they stand for,
// and some inputs go through the disk list over a root holding the table.
#include <string>

#include "harness.hpp"
#include "sys/mounts.hpp"
#include "temp_dir.hpp"

namespace {

// The kernel's escaping of blanks, tabs, line feeds and backslashes in a mount field.
std::string escape(std::string_view raw) {
    static constexpr char OCT[] = "01234567";
    std::string out;
    for (unsigned char c : raw) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            out += '\\';
            out += OCT[c >> 6];
            out += OCT[(c >> 3) & 7];
            out += OCT[c & 7];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

size_t line_count(std::string_view text) {
    size_t n = 0;
    for (size_t pos = 0; pos < text.size(); ++n) {
        auto lf = text.find('\n', pos);
        pos = lf == std::string_view::npos ? text.size() : lf + 1;
    }
    return n;
}

}  // namespace

void fuzz_mounts(const uint8_t* data, size_t size) {
    FuzzInput in{data, size};
    uint8_t mode = in.byte();
    std::string_view raw = in.take(in.byte() % 64);
    std::string_view table = in.rest();

    std::string decoded = sys::decode_mount_field(raw);
    FUZZ_CHECK(decoded.size() <= raw.size());
    if (raw.find('\\') == std::string_view::npos) FUZZ_CHECK(decoded == raw);
    // Escaped as the kernel does it, any bytes come back unchanged.
    FUZZ_CHECK(sys::decode_mount_field(escape(raw)) == raw);
    if (!raw.empty()) {
        std::string line = escape(raw) + " " + escape(raw) + " ext4 rw 0 0";
        auto one = sys::parse_mounts(line);
        FUZZ_CHECK(one.size() == 1 && one[0].device == raw && one[0].mount_point == raw && one[0].fs_type == "ext4");
    }

    auto entries = sys::parse_mounts(table);
    FUZZ_CHECK(entries.size() <= line_count(table));
    for (const auto& e : entries) {
        FUZZ_CHECK(!e.device.empty() && !e.mount_point.empty() && !e.fs_type.empty());
        (void)sys::is_excluded_mount(e);
    }

    if (mode & 1) {
        TempRoot tmp;
        if (!tmp) return;
        tmp.write("proc/self/mounts", table);
        auto disks = sys::list_disks(tmp.path().string());
        FUZZ_CHECK(disks.size() <= entries.size());
        for (const auto& d : disks) {
            bool listed = false;
            for (const auto& e : entries) listed |= e.mount_point == d.mount_point && !sys::is_excluded_mount(e);
            FUZZ_CHECK(listed);
        }
        sys::refresh_disk_space(tmp.path().string(), disks);
    }
}
