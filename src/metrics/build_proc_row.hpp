#pragma once
#include "metrics/proc_row.hpp"
#include "sys/tasks.hpp"
#include "sys/users.hpp"

namespace metrics {

// One task entry as a self-contained row; the user name comes from `users`.
ProcRow build_proc_row(const sys::TaskEntry& task, sys::UserTable& users);

// The rows of one refresh, each made where it is to stay. A process's threads come right after it
// and mostly share its user, so the last user's texts are kept for the rows that follow. Good for
// one refresh: the user table may name a uid otherwise after its next reload.
class RowMaker {
public:
    explicit RowMaker(sys::UserTable& users) : users_(users) {}
    void fill(ProcRow& row, const sys::TaskEntry& task);

private:
    sys::UserTable& users_;
    std::optional<uint32_t> uid_;  // the last row's, with its texts
    SharedText uid_text_;
    OptionalText user_;
};

// The name of a kernel state letter: "Sleep" for 'S', "Unknown(63)" for '?'.
std::string status_name(char state);

}  // namespace metrics
