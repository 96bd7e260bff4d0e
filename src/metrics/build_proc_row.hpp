#pragma once
#include "metrics/proc_row.hpp"
#include "sys/tasks.hpp"
#include "sys/users.hpp"

namespace metrics {

// One task entry as a self-contained row; the user name comes from `users`.
ProcRow build_proc_row(const sys::TaskEntry& task, sys::UserTable& users);

// The name of a kernel state letter: "Sleep" for 'S', "Unknown(63)" for '?'.
std::string status_name(char state);

}  // namespace metrics
