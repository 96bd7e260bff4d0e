#pragma once
// Pieces the task reader's files share: paths below /proc built without allocating, and the
// clock that CPU shares are measured against.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/number.hpp"

namespace sys {

// Descriptors left for everything else the program opens: the terminal, the identity reads, an
// nvidia-smi run's pipes, mounts, sysfs, the host name.
inline constexpr std::size_t RESERVED_FDS = 64;

// A kernel thread (kthreadd, pid 2, and its children) has no arguments and no memory of its own,
// and runs as root for good: once read, nothing of it needs reading again.
inline bool is_kernel_thread(uint32_t pid, uint64_t ppid) { return pid == 2 || ppid == 2; }

// "<pid>/<tail>" or "<pid>/task/<tid>/<tail>" into a fixed buffer.
struct RelPath {
    char text[64];
    RelPath(uint32_t pid, const char* tail) { build(pid, 0, tail); }
    RelPath(uint32_t pid, uint32_t tid, const char* tail) { build(pid, tid, tail); }

private:
    void build(uint32_t pid, uint32_t tid, const char* tail) {
        char* p = base::write_decimal(text, pid);
        if (tid != 0) {
            std::memcpy(p, "/task/", 6);  // NOLINT(bugprone-not-null-terminated-result): the tail ends it
            p = base::write_decimal(p + 6, tid);
        }
        if (*tail != '\0') *p++ = '/';
        std::size_t n = std::strlen(tail);
        std::memcpy(p, tail, n + 1);
    }
};

struct ProcessIdentity;
// The identity with `uid` and the arguments in `cmdline`: the one in place when neither changed,
// and the command text kept when only the owner did.
void update_identity(std::shared_ptr<const ProcessIdentity>& identity, std::optional<uint32_t> uid,
                     std::string_view cmdline);

// CLOCK_MONOTONIC in nanoseconds (a vDSO call: no system call).
int64_t monotonic_ns();
// `ns` of run time over a window of `window_ns`, in percent of one CPU; 0 for an empty window.
float share_of_cpu(uint64_t ns, int64_t window_ns);

}  // namespace sys
