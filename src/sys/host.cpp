/*
 * Turns small /proc texts into numbers and a host name. The read_ functions load a file under the
 * given root and parse it, while the loadavg_ ones parse text the caller already holds, so one
 * read can serve both. take_u64 moves its view past the digits it reads, which lets a parser step
 * along a line.
 */
#include "sys/host.hpp"

#include <sys/utsname.h>

#include "base/number.hpp"
#include "base/path.hpp"
#include "base/utf8.hpp"
#include "sys/file.hpp"
#include "sys/text.hpp"

namespace sys {

std::array<double, 3> read_load_avg(const std::string& root) {
    std::string text;
    if (!read_file(base::join_path(root, "proc/loadavg"), text)) return {};
    std::string_view rest = text;
    std::array<double, 3> load{};
    for (double& value : load) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        auto end = rest.find_first_of(" \n");
        auto parsed = parse_f64(rest.substr(0, end));
        // All or nothing: one bad field also discards those before it, so "0.12 x 0.56" gives
        // three zeros.
        if (!parsed) return {};
        value = *parsed;
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
    return load;
}

std::size_t loadavg_tasks(std::string_view text) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return 0;
    std::string_view rest = text.substr(slash + 1);
    return static_cast<std::size_t>(base::take_u64(rest).value_or(0));
}

uint32_t loadavg_last_pid(std::string_view text) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return 0;
    std::string_view rest = text.substr(slash + 1);
    // The task count is read here just to get past it: "2/1234 5678" leaves " 5678" for the pid.
    if (!base::take_u64(rest)) return 0;
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    auto pid = base::take_u64(rest);
    // A value beyond 32 bits becomes 0 instead of being cut down to a wrong pid.
    return pid && *pid <= UINT32_MAX ? static_cast<uint32_t>(*pid) : 0;
}

uint64_t read_uptime_secs(const std::string& root) {
    std::string text;
    if (!read_file(base::join_path(root, "proc/uptime"), text)) return 0;
    std::string_view rest = text;
    return base::take_u64(rest).value_or(0);
}

std::optional<std::string> read_hostname(const std::string& root) {
    std::string text;
    if (!read_file(base::join_path(root, "proc/sys/kernel/hostname"), text)) {
        // Without /proc (a chroot, a container that does not mount it) the kernel still tells
        // the same name through uname.
        struct utsname uts{};
        if (::uname(&uts) != 0) return std::nullopt;
        text = uts.nodename;
    }
    // Drops the newline that ends the /proc text; name points into text, hence the copy on return.
    std::string_view name = trim(text);
    if (name.empty() || !base::is_valid_utf8(name)) return std::nullopt;
    return std::string(name);
}

uint32_t read_pid_max(const std::string& root) {
    std::string text;
    if (!read_file(base::join_path(root, "proc/sys/kernel/pid_max"), text)) return 0;
    auto value = base::parse_u64(trim(text));
    return value && *value <= UINT32_MAX ? static_cast<uint32_t>(*value) : 0;
}

}  // namespace sys
