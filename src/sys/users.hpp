#pragma once
// User names: from the system's user database for the real root, from <root>/etc/passwd alone
// for any other root (the fixtures of the tests).
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sys/passwd.hpp"
#include "sys/user_directory.hpp"

namespace sys {

class UserTable {
public:
    UserTable() = default;
    explicit UserTable(std::vector<User> users);
    ~UserTable();
    UserTable(UserTable&&) noexcept;
    UserTable& operator=(UserTable&&) noexcept;

    // For the root "/", names come from the system's user database (see UserDirectory), asked
    // again when /etc/passwd changes. For any other root, reads <root>/etc/passwd again unless it
    // is visibly the same file as last time; an unreadable file gives an empty table.
    void reload(const std::string& root = "/");
    // Waits up to `limit` for the names queued by find() (the real root only).
    void wait(std::chrono::milliseconds limit);

    // The name of the first user in file order (database order for "/") with this uid, or null.
    // For "/", an unknown uid is queued and null until its answer comes.
    const std::string* find(uint32_t uid);
    // The users of the file (empty for "/", whose database is not listed).
    const std::vector<User>& users() const { return users_; }

    // What tells one version of a file from another without reading it.
    struct FileId {
        bool present = false;
        uint64_t dev = 0, ino = 0, size = 0;
        timespec mtime{};
        // Only a file that is there equals anything.
        bool operator==(const FileId& o) const {
            return present && o.present && dev == o.dev && ino == o.ino && size == o.size &&
                   mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
        }
    };

private:
    void index();

    std::vector<User> users_;
    std::unordered_map<uint32_t, std::size_t> first_by_uid_;
    std::unique_ptr<UserDirectory> directory_;
    FileId file_;     // the file the table was read from
    FileId watched_;  // /etc/passwd as last seen, for the directory's answers
};

}  // namespace sys
