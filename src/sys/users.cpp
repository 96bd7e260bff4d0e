#include "sys/users.hpp"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

#include "base/line.hpp"
#include "base/number.hpp"
#include "base/path.hpp"
#include "base/utf8.hpp"
#include "sys/file.hpp"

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
        auto uid =
            base::parse_u64(line.substr(c2 + 1, c3 == std::string_view::npos ? std::string_view::npos : c3 - c2 - 1));
        if (!uid || *uid > UINT32_MAX) continue;
        users.push_back(
            {base::sanitize_utf8(line.substr(0, c1), base::Utf8Repair::MaximalRun), static_cast<uint32_t>(*uid)});
    }
    return users;
}

UserAnswer lookup_user(uint32_t uid) {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
    for (;;) {
        struct passwd entry{};
        struct passwd* found = nullptr;
        int err = ::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found);
        if (err == EINTR) continue;
        if (err == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // No entry is "no such user" whatever the error code: sources differ in what they return.
        if (found == nullptr) return {err == 0 || err == ENOENT || err == ESRCH, std::nullopt};
        if (entry.pw_name == nullptr || entry.pw_name[0] == '\0') return {true, std::nullopt};
        return {true, base::sanitize_utf8(entry.pw_name, base::Utf8Repair::MaximalRun)};
    }
}

// What the caller and the lookup thread share. The thread holds it too, so that a destroyed
// directory can leave a lookup stuck in a source behind without waiting for it.
struct UserDirectory::Shared {
    explicit Shared(Lookup f) : lookup(std::move(f)) {}
    const Lookup lookup;
    std::mutex lock;
    std::condition_variable wake;      // the thread: a question or the end
    std::condition_variable answered;  // the caller: an answer
    std::deque<uint32_t> questions;
    std::vector<std::pair<uint32_t, UserAnswer>> answers;
    std::size_t outstanding = 0;  // questions not answered yet
    bool stop = false;

    static void serve(std::shared_ptr<Shared> self) {
        ::pthread_setname_np(::pthread_self(), "user-lookup");
        std::unique_lock<std::mutex> hold(self->lock);
        for (;;) {
            self->wake.wait(hold, [&] { return self->stop || !self->questions.empty(); });
            if (self->stop) return;
            uint32_t uid = self->questions.front();
            self->questions.pop_front();
            hold.unlock();
            UserAnswer answer;
            try {
                answer = self->lookup(uid);
            } catch (...) {
                answer = {};  // out of memory in a source: no answer this time
            }
            hold.lock();
            try {
                self->answers.emplace_back(uid, std::move(answer));
            } catch (...) {
                // Dropped: the uid stays pending and unnamed, which is what an unanswered lookup shows.
            }
            --self->outstanding;
            self->answered.notify_all();
        }
    }
};

UserDirectory::UserDirectory(Lookup lookup) : shared_(std::make_shared<Shared>(std::move(lookup))) {}

UserDirectory::~UserDirectory() {
    {
        std::lock_guard<std::mutex> hold(shared_->lock);
        shared_->stop = true;
    }
    shared_->wake.notify_all();
}

void UserDirectory::ask(uint32_t uid, Entry& entry) {
    entry.pending = true;
    entry.asked = now_;
    entry.seen = false;
    if (!started_) {
        try {
            std::thread(Shared::serve, shared_).detach();
            started_ = true;
        } catch (const std::system_error&) {
            working_ = false;
            return;
        }
    }
    {
        std::lock_guard<std::mutex> hold(shared_->lock);
        shared_->questions.push_back(uid);
        ++shared_->outstanding;
    }
    shared_->wake.notify_one();
}

const std::string* UserDirectory::find(uint32_t uid) {
    auto [it, fresh] = entries_.try_emplace(uid);
    Entry& entry = it->second;
    if (fresh) ask(uid, entry);
    entry.seen = true;
    return entry.name ? &*entry.name : nullptr;
}

void UserDirectory::take_answers() {
    std::vector<std::pair<uint32_t, UserAnswer>> answers;
    {
        std::lock_guard<std::mutex> hold(shared_->lock);
        answers.swap(shared_->answers);
    }
    for (auto& [uid, answer] : answers) {
        auto it = entries_.find(uid);
        if (it == entries_.end()) continue;
        Entry& entry = it->second;
        entry.pending = false;
        entry.answered_ok = answer.ok;
        // A failed lookup keeps the name known before: the user has not gone because the server has.
        if (answer.ok) entry.name = std::move(answer.name);
    }
}

void UserDirectory::update(bool ask_again, Clock::time_point now) {
    now_ = now;
    take_answers();
    for (auto it = entries_.begin(); it != entries_.end();) {
        Entry& entry = it->second;
        bool aged = now - entry.asked >= (entry.name && entry.answered_ok ? KNOWN_FOR : UNKNOWN_FOR);
        if (!entry.pending && (ask_again || aged)) {
            if (aged && !entry.seen) {
                it = entries_.erase(it);
                continue;
            }
            ask(it->first, entry);
        }
        ++it;
    }
}

void UserDirectory::wait(std::chrono::milliseconds limit) {
    if (started_) {
        std::unique_lock<std::mutex> hold(shared_->lock);
        shared_->answered.wait_for(hold, limit, [&] { return shared_->outstanding == 0; });
    }
    take_answers();
}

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
    if (root == "/" && (!directory_ || directory_->working())) {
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
    if (root != "/") directory_.reset();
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

const std::string* UserTable::find(uint32_t uid) const {
    if (directory_ && directory_->working()) return directory_->find(uid);
    auto it = first_by_uid_.find(uid);
    return it == first_by_uid_.end() ? nullptr : &users_[it->second].name;
}

}  // namespace sys
