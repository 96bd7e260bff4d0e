#pragma once
// The passwd file's format: "name:password:uid:...", one user a line.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sys {

struct User {
    std::string name;
    uint32_t uid = 0;
    friend bool operator==(const User&, const User&) = default;
};

// Lines that are not "name:password:uid:..." with a decimal uid are skipped.
std::vector<User> parse_passwd(std::string_view text);

}  // namespace sys
