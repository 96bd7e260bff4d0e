#include "sys/users.hpp"

#include <sys/stat.h>

#include "sys/file.hpp"
#include "sys/text.hpp"

namespace sys {

std::vector<User> parse_passwd(std::string_view text) {
    std::vector<User> users;
    while (!text.empty()) {
        std::string_view line = take_line(text);
        auto c1 = line.find(':');
        if (c1 == 0 || c1 == std::string_view::npos) continue;
        auto c2 = line.find(':', c1 + 1);
        if (c2 == std::string_view::npos) continue;
        auto c3 = line.find(':', c2 + 1);
        auto uid = parse_u64(line.substr(c2 + 1, c3 == std::string_view::npos ? std::string_view::npos : c3 - c2 - 1));
        if (!uid || *uid > UINT32_MAX) continue;
        users.push_back({sanitize_utf8(line.substr(0, c1)), static_cast<uint32_t>(*uid)});
    }
    return users;
}

UserTable::UserTable(std::vector<User> users) : users_(std::move(users)) { index(); }

void UserTable::index() {
    first_by_uid_.clear();
    first_by_uid_.reserve(users_.size());
    for (std::size_t i = 0; i < users_.size(); ++i) first_by_uid_.try_emplace(users_[i].uid, i);
}

void UserTable::reload(const std::string& root) {
    std::string path = join_root(root, "etc/passwd");
    struct stat st{};
    FileId now;
    if (::stat(path.c_str(), &st) == 0) {
        now = {true, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
               static_cast<uint64_t>(st.st_size), st.st_mtim};
    }
    if (now.present && file_.present && now.dev == file_.dev && now.ino == file_.ino && now.size == file_.size &&
        now.mtime.tv_sec == file_.mtime.tv_sec && now.mtime.tv_nsec == file_.mtime.tv_nsec) {
        return;
    }
    std::string text;
    users_ = read_file(path, text) ? parse_passwd(text) : std::vector<User>{};
    file_ = users_.empty() ? FileId{} : now;
    index();
}

const std::string* UserTable::find(uint32_t uid) const {
    auto it = first_by_uid_.find(uid);
    return it == first_by_uid_.end() ? nullptr : &users_[it->second].name;
}

}  // namespace sys
