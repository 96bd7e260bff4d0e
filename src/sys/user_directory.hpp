#pragma once
// The system's user database (getpwuid_r, so LDAP, SSSD and systemd's dynamic users are named as
// ps names them), asked on a thread of its own: a lookup can take as long as a directory server.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace sys {

// What the user database said about a uid: `ok` false when it could not answer (a directory
// server gone, say); otherwise its name, or none when there is no such user.
struct UserAnswer {
    bool ok = false;
    std::optional<std::string> name;
};

// getpwuid_r, which follows nsswitch.conf as ps does. May block for as long as a source takes.
UserAnswer lookup_user(uint32_t uid);

// Names asked of a lookup on a thread of its own, so that a slow or absent directory server never
// holds up the caller: find() answers from what is known and queues what is not. One lookup at a
// time is outstanding, and destruction never waits for it.
class UserDirectory {
public:
    using Lookup = std::function<UserAnswer(uint32_t)>;
    using Clock = std::chrono::steady_clock;
    // How long an answer is trusted. A rename in /etc/passwd is seen at once (the file changes);
    // one in another source (LDAP, extrausers) only when the name is asked again, so a name is
    // asked after 50 s: with the answer taken at the next refresh, even at the slowest interval
    // (5 s) a renamed user shows under the new name within a minute. An absent user (or no
    // answer) is asked again after 30 s.
    static constexpr std::chrono::seconds KNOWN_FOR{50}, UNKNOWN_FOR{30};

    explicit UserDirectory(Lookup lookup = lookup_user);
    ~UserDirectory();
    UserDirectory(const UserDirectory&) = delete;
    UserDirectory& operator=(const UserDirectory&) = delete;

    // The name last known for `uid`, or null; a uid seen for the first time is queued.
    const std::string* find(uint32_t uid);
    // Takes in the answers that came. Asks again for every uid when `ask_again`, else for those
    // whose answer has aged; a uid not looked for since its last answer is forgotten instead.
    void update(bool ask_again, Clock::time_point now);
    // Waits up to `limit` for the lookups queued so far, then takes in the answers.
    void wait(std::chrono::milliseconds limit);
    // False once no thread could be started: the caller must name users some other way.
    bool working() const { return working_; }

private:
    struct Shared;
    struct Entry {
        std::optional<std::string> name;
        Clock::time_point asked;
        bool answered_ok = false;
        bool pending = false;
        bool seen = true;  // looked for since it was last asked
    };
    void ask(uint32_t uid, Entry& entry);
    void take_answers();

    std::shared_ptr<Shared> shared_;
    std::unordered_map<uint32_t, Entry> entries_;
    Clock::time_point now_ = Clock::now();
    bool started_ = false;
    bool working_ = true;
};

}  // namespace sys
