#include "sys/users.hpp"

#include <sys/stat.h>
#include <utility>

#include "base/path.hpp"
#include "sys/file.hpp"

namespace sys {

UserTable::UserTable(std::vector<User> users) : users_(std::move(users)) { index(); }
UserTable::~UserTable() = default;
UserTable::UserTable(UserTable&&) noexcept = default;
UserTable& UserTable::operator=(UserTable&&) noexcept = default;

void UserTable::index() {
    first_by_uid_.clear();
    first_by_uid_.reserve(users_.size());
    for (std::size_t i = 0; i < users_.size(); ++i) first_by_uid_.try_emplace(users_[i].uid, i);
}

namespace {

UserTable::FileId identify(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {true, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
            st.st_mtim};
}

}  // namespace

void UserTable::reload(const std::string& root) {
    std::string path = base::join_path(root, "etc/passwd");
    FileId now = identify(path);
    if (is_live_root(root) && (!directory_ || directory_->working())) {
        if (!directory_) {
            directory_ = std::make_unique<UserDirectory>();
            users_.clear();
            index();
            file_ = {};
            watched_ = now;
        }
        // The database may have other sources than the file, but the file's change is the one
        // signal there is that its answers may have changed.
        bool changed = now.present != watched_.present || (now.present && !(now == watched_));
        watched_ = now;
        directory_->update(changed, UserDirectory::Clock::now());
        if (directory_->working()) return;
        // No thread for the lookups: the file alone, as for any other root.
    }
    if (!is_live_root(root)) directory_.reset();
    if (now == file_) return;
    std::string text;
    if (read_file(path, text)) {
        users_ = parse_passwd(text);
        // Remembered even when no line was valid: that file gives that table until it changes.
        file_ = now;
    } else {
        users_.clear();
        file_ = {};
    }
    index();
}

void UserTable::wait(std::chrono::milliseconds limit) {
    if (directory_ && directory_->working()) directory_->wait(limit);
}

const std::string* UserTable::find(uint32_t uid) {
    if (directory_ && directory_->working()) return directory_->find(uid);
    auto it = first_by_uid_.find(uid);
    return it == first_by_uid_.end() ? nullptr : &users_[it->second].name;
}

}  // namespace sys
