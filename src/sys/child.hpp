#pragma once
// Running a helper program under a time limit and capturing what it prints.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sys {

struct ChildResult {
    // The wait status; -1 when someone else reaped the child (SIGCHLD ignored) and it is unknown.
    int status = -1;
    std::string out;         // standard output, at most the cap
    bool truncated = false;  // it printed more than the cap
    bool exited_zero() const;
};

// `program` as the search path finds it: an executable regular file in the first directory that
// has one (an empty entry is the current directory; no PATH means the C library's default).
std::optional<std::string> find_in_path(std::string_view program);

// Runs `path` with `argv` (argv[0] included) and the inherited environment, standard input the
// null device, in a process group of its own. Standard output is kept up to `out_cap` bytes and
// the rest drained, as is standard error, so a chatty child never blocks on a full pipe. The
// wait ends when the child has exited, even if a process it left behind still holds the pipes.
// nullopt when it could not be started, or did not exit within `limit`: then the whole group is
// killed and the child reaped.
std::optional<ChildResult> run_child(const std::string& path, const std::vector<std::string>& argv,
                                     std::chrono::milliseconds limit, std::size_t out_cap);

}  // namespace sys
