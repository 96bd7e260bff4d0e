// The user table: /etc/passwd may hold anything a local admin or a package wrote. Raw text must
// give sane users, each line on its own; a well-formed line must read back; and the table must
// find the first user of each uid, also when loaded through a root directory.
#include <string>

#include "harness.hpp"
#include "sys/users.hpp"
#include "temp_dir.hpp"

namespace {


void check_table(const std::vector<sys::User>& users, sys::UserTable& table) {
    for (size_t i = 0; i < users.size(); ++i) {
        const std::string* name = table.find(users[i].uid);
        FUZZ_CHECK(name != nullptr);
        size_t first = 0;
        while (users[first].uid != users[i].uid) ++first;
        FUZZ_CHECK(*name == users[first].name);
    }
}

}  // namespace

void fuzz_passwd(const uint8_t* data, size_t size) {
    FuzzInput in{data, size};
    uint8_t mode = in.byte();
    uint32_t uid = static_cast<uint32_t>(in.u16()) << (in.byte() % 17);
    std::string_view name = in.take(in.byte() % 32);
    std::string_view text = in.rest();

    if (!name.empty() && name.find_first_of(":\n") == std::string_view::npos && fuzz_valid_utf8(name)) {
        std::string line = std::string(name) + ":x:" + std::to_string(uid) + ":100:Some One,,,:/home/x:/bin/sh";
        auto one = sys::parse_passwd(line);
        FUZZ_CHECK(one.size() == 1 && one[0].name == name && one[0].uid == uid);
    }

    auto users = sys::parse_passwd(text);
    size_t at = 0;
    for (auto line : fuzz_lines(text)) {
        // A line means the same whatever surrounds it.
        auto alone = sys::parse_passwd(line);
        FUZZ_CHECK(alone.size() <= 1);
        if (alone.empty()) continue;
        FUZZ_CHECK(at < users.size() && users[at] == alone[0]);
        ++at;
    }
    FUZZ_CHECK(at == users.size());
    for (const auto& u : users) {
        FUZZ_CHECK(!u.name.empty() && fuzz_valid_utf8(u.name));
        FUZZ_CHECK(u.name.find_first_of(":\n") == std::string::npos);
    }
    sys::UserTable table(users);
    check_table(users, table);

    if (mode & 1) {
        TempRoot tmp;
        if (!tmp) return;
        tmp.write("etc/passwd", text);
        sys::UserTable table;
        table.reload(tmp.path().string());
        FUZZ_CHECK(table.users() == users);
        check_table(users, table);
        table.reload(tmp.path().string());
        FUZZ_CHECK(table.users() == users);
    }
}
