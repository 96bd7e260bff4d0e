#pragma once
// The user table from <root>/etc/passwd.
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sys {

struct User {
    std::string name;
    uint32_t uid = 0;
    friend bool operator==(const User&, const User&) = default;
};

// Lines that are not "name:password:uid:..." with a decimal uid are skipped.
std::vector<User> parse_passwd(std::string_view text);

class UserTable {
public:
    UserTable() = default;
    explicit UserTable(std::vector<User> users);

    // Reads <root>/etc/passwd again, unless it is visibly the same file as last time.
    // An unreadable file gives an empty table.
    void reload(const std::string& root = "/");

    // The name of the first user in file order with this uid, or null.
    const std::string* find(uint32_t uid) const;
    const std::vector<User>& users() const { return users_; }

private:
    void index();

    std::vector<User> users_;
    std::unordered_map<uint32_t, std::size_t> first_by_uid_;
    struct FileId {
        bool present = false;
        uint64_t dev = 0, ino = 0, size = 0;
        timespec mtime{};
    } file_;
};

}  // namespace sys
