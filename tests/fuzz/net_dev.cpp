// The interface counters of /proc/net/dev: the file is the kernel's, but a parser of it must hold
// on any text (another kernel's layout, a fixture, a cut-off read). Each line means the same
// wherever it stands, a line in the kernel's layout reads back, and the interface table takes
// each listed interface's counters from its first line and the rest from sysfs.
#include <map>
#include <string>

#include "harness.hpp"
#include "metrics/network.hpp"
#include "sys/net.hpp"
#include "temp_dir.hpp"

namespace {

std::string kernel_line(std::string_view name, uint64_t rx, uint64_t tx, uint64_t other) {
    std::string line = "  " + std::string(name) + ": " + std::to_string(rx);
    for (int i = 1; i < 16; ++i) line += " " + std::to_string(i == 8 ? tx : other + static_cast<uint64_t>(i));
    return line;
}

uint64_t draw_counter(FuzzInput& in) {
    uint64_t v = in.u16();
    return v << (in.byte() % 49);
}

// A name a directory can bear.
bool usable_as_dir(std::string_view name) {
    return name != "." && name != ".." && name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace

void fuzz_net_dev(const uint8_t* data, size_t size) {
    FuzzInput in{data, size};
    uint8_t mode = in.byte();
    std::string_view name = in.take(in.byte() % 20);
    uint64_t rx = draw_counter(in), tx = draw_counter(in), other = draw_counter(in);
    std::string_view text = in.rest();

    if (!name.empty() && name.size() <= 15 && name.find_first_of(" \t\n:") == std::string_view::npos) {
        const std::string line = kernel_line(name, rx, tx, other);
        auto one = sys::parse_net_dev(line);
        FUZZ_CHECK(one.size() == 1 && one[0].name == name && one[0].bytes.rx == rx && one[0].bytes.tx == tx);
    }

    auto lines = sys::parse_net_dev(text);
    size_t at = 0;
    for (auto line : fuzz_lines(text)) {
        auto alone = sys::parse_net_dev(line);
        FUZZ_CHECK(alone.size() <= 1);
        if (alone.empty()) continue;
        FUZZ_CHECK(at < lines.size() && lines[at].name == alone[0].name && lines[at].bytes.rx == alone[0].bytes.rx &&
                   lines[at].bytes.tx == alone[0].bytes.tx);
        ++at;
    }
    FUZZ_CHECK(at == lines.size());
    for (const auto& line : lines) {
        FUZZ_CHECK(!line.name.empty() && line.name.size() <= 15);
        FUZZ_CHECK(line.name.find_first_of(" \t\n:") == std::string_view::npos);
    }

    if (mode & 1) {
        TempRoot tmp;
        if (!tmp) return;
        tmp.write("proc/net/dev", text);
        // The table: some of the listed names, and one sysfs alone knows.
        std::map<std::string, sys::NetBytes> want;
        for (const auto& line : lines) {
            if (want.size() >= 8 || !usable_as_dir(line.name)) continue;
            want.try_emplace(std::string(line.name), line.bytes);
        }
        const std::string unlisted = "sysfs-only";
        bool listed = false;
        for (const auto& line : lines) listed |= line.name == unlisted;
        for (const auto& [iface, bytes] : want) tmp.write("sys/class/net/" + iface + "/statistics/rx_bytes", "5\n");
        tmp.write("sys/class/net/" + unlisted + "/statistics/rx_bytes", "7\n");
        tmp.write("sys/class/net/" + unlisted + "/statistics/tx_bytes", "9\n");
        if (!listed) want[unlisted] = sys::NetBytes{7, 9};
        sys::NetClass net(tmp.path().string());
        std::vector<sys::NetBytes> got;
        net.read_all(got);
        FUZZ_CHECK(got.size() == net.size());
        for (size_t i = 0; i < net.size(); ++i) {
            auto it = want.find(net.name(i));
            if (it == want.end()) continue;  // a name the scratch tree could not hold as given
            FUZZ_CHECK(got[i].rx == it->second.rx && got[i].tx == it->second.tx);
        }
    }
}
