#include "sys/user_directory.hpp"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <pwd.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/utf8.hpp"

namespace sys {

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

}  // namespace sys
