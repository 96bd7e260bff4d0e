#include "sys/child.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/fd.hpp"

extern char** environ;

namespace sys {

namespace {

// Without a pidfd the wait for the child's exit falls back to polling at this step.
constexpr int EXIT_POLL_MS = 10;

// Moves a pipe end above the standard descriptors, so the child's stdin/stdout/stderr set-up
// cannot overwrite it when the parent runs with one of them closed.
bool lift(base::UniqueFd& f) {
    if (f.get() > 2) return true;
    int high = ::fcntl(f.get(), F_DUPFD_CLOEXEC, 3);
    if (high < 0) return false;
    f.reset(high);
    return true;
}

bool make_pipe(base::UniqueFd& read_end, base::UniqueFd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    // The child's end must block like any ordinary stdout.
    int flags = ::fcntl(write_end.get(), F_GETFL);
    if (flags < 0 || ::fcntl(write_end.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
    return lift(read_end) && lift(write_end);
}

// Reads what is available; false once the pipe is at end of file (or broken). `buf` is the
// caller's: off the stack, which may be as small as `ulimit -s` allows. With no `keep` the
// bytes are dropped; past `cap` they are dropped and `overflow` set.
bool drain(int fd, std::string& buf, std::string* keep, std::size_t cap, bool& overflow) {
    for (;;) {
        long n = base::read_retry(fd, buf.data(), buf.size());
        if (n > 0) {
            if (keep != nullptr) {
                std::size_t room = cap - keep->size();
                std::size_t take = static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room;
                keep->append(buf.data(), take);
                if (take < static_cast<std::size_t>(n)) overflow = true;
            }
            continue;
        }
        if (n == 0) return false;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

void reap_blocking(pid_t pid) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool ok = false;

    SpawnSetup(int out_fd, int err_fd) {
        if (posix_spawn_file_actions_init(&actions) != 0) return;
        if (posix_spawnattr_init(&attr) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return;
        }
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        // Its own process group, so a timeout can end the child together with any helpers it started.
        ok = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
             posix_spawn_file_actions_adddup2(&actions, out_fd, 1) == 0 &&
             posix_spawn_file_actions_adddup2(&actions, err_fd, 2) == 0 &&
             posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0 &&
             posix_spawnattr_setpgroup(&attr, 0) == 0 && posix_spawnattr_setsigmask(&attr, &none) == 0 &&
             posix_spawnattr_setsigdefault(&attr, &defaults) == 0 &&
             posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                 POSIX_SPAWN_SETSIGDEF) == 0;
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

bool ChildResult::exited_zero() const { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// Looking first costs a few stat calls on machines without the program, where starting a child
// just to see the search fail cost two milliseconds and a hundred system calls.
std::optional<std::string> find_in_path(std::string_view program) {
    const char* path = ::getenv("PATH");
    std::string_view dirs = path ? path : "/bin:/usr/bin";
    for (;;) {
        std::size_t colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        std::string candidate(dir.empty() ? "." : dir);
        candidate += '/';
        candidate += program;
        struct stat st{};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        dirs.remove_prefix(colon + 1);
    }
}

namespace {

// A started child: the read ends of its output pipes and the descriptor that tells its exit.
struct Started {
    pid_t pid = -1;
    base::UniqueFd out, err, exit;
};

std::optional<Started> start(const std::string& path, const std::vector<std::string>& argv) {
    Started child;
    base::UniqueFd out_w, err_w;
    if (!make_pipe(child.out, out_w) || !make_pipe(child.err, err_w)) return std::nullopt;
    SpawnSetup setup(out_w.get(), err_w.get());
    if (!setup.ok) return std::nullopt;
    // posix_spawn takes non-const pointers but does not write through them.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&child.pid, path.c_str(), &setup.actions, &setup.attr, args.data(), environ) != 0) return std::nullopt;
    // Through syscall(): the C library's pidfd header of this release lacks C linkage for C++.
    child.exit.reset(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
    return child;
}

// A child still running, or helpers of it still holding the pipes: the whole group goes.
void end_group(pid_t pid) {
    ::kill(-pid, SIGKILL);
    reap_blocking(pid);
}

// True once the child has ended, its status in `result`.
bool reap_if_ended(Started& child, ChildResult& result) {
    pid_t r = ::waitpid(child.pid, &result.status, WNOHANG);
    // ECHILD: someone else reaped it (SIGCHLD ignored); its status is unknown.
    if (r != child.pid && !(r < 0 && errno == ECHILD)) return false;
    if (r < 0) result.status = -1;
    child.exit.reset();
    return true;
}

// Waits up to `wait_ms` for output or the exit and takes what came; false when the wait failed.
bool wait_for_output(Started& child, int wait_ms, std::string& chunk, ChildResult& result, std::size_t out_cap) {
    pollfd fds[3];
    nfds_t n = 0;
    if (child.out.valid()) fds[n++] = {child.out.get(), POLLIN, 0};
    if (child.err.valid()) fds[n++] = {child.err.get(), POLLIN, 0};
    if (child.exit.valid()) {
        fds[n++] = {child.exit.get(), POLLIN, 0};
    } else if (wait_ms > EXIT_POLL_MS) {
        wait_ms = EXIT_POLL_MS;
    }
    if (::poll(fds, n, wait_ms) < 0 && errno != EINTR) return false;
    for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0 || fds[i].fd == child.exit.get()) continue;
        base::UniqueFd& pipe = fds[i].fd == child.out.get() ? child.out : child.err;
        std::string* keep = &pipe == &child.out ? &result.out : nullptr;
        if (!drain(pipe.get(), chunk, keep, out_cap, result.truncated)) pipe.reset();
    }
    return true;
}

}  // namespace

std::optional<ChildResult> run_child(const std::string& path, const std::vector<std::string>& argv,
                                     std::chrono::milliseconds limit, std::size_t out_cap) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    auto child = start(path, argv);
    if (!child) return std::nullopt;
    ChildResult result;
    std::string chunk(16384, '\0');
    for (;;) {
        if (reap_if_ended(*child, result)) {
            // The child has ended, so all it wrote is in the pipe; a helper it left behind may
            // hold the pipe open for ever (a double fork), and is not waited for.
            if (child->out.valid()) drain(child->out.get(), chunk, &result.out, out_cap, result.truncated);
            return result;
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || !wait_for_output(*child, static_cast<int>(left), chunk, result, out_cap)) {
            end_group(child->pid);
            return std::nullopt;
        }
    }
}

}  // namespace sys
