/*
 * Finds the first three colons of each line to cut out name and uid, keeping file order and
 * duplicates.
 */
#include "sys/passwd.hpp"

#include "base/line.hpp"
#include "base/number.hpp"
#include "base/utf8.hpp"

namespace sys {

std::vector<User> parse_passwd(std::string_view text) {
    std::vector<User> users;
    while (!text.empty()) {
        std::string_view line = base::take_line(text);
        auto c1 = line.find(':');
        if (c1 == 0 || c1 == std::string_view::npos) continue;
        auto c2 = line.find(':', c1 + 1);
        if (c2 == std::string_view::npos) continue;
        auto c3 = line.find(':', c2 + 1);
        // For "ab:x:7:9" the colons are at 2, 4 and 6, giving "7".
        auto uid =
            base::parse_u64(line.substr(c2 + 1, c3 == std::string_view::npos ? std::string_view::npos : c3 - c2 - 1));
        // Checked before the cast, which would wrap 4294967296 to uid 0.
        if (!uid || *uid > UINT32_MAX) continue;
        users.push_back(
            {base::sanitize_utf8(line.substr(0, c1), base::Utf8Repair::MaximalRun), static_cast<uint32_t>(*uid)});
    }
    return users;
}

}  // namespace sys
