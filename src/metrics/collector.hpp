#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "duration.hpp"
#include "metrics/snapshot.hpp"

namespace metrics {

// The fewest open files a refresh can do with: the terminal, the resize pipe and the kept /proc
// and /sys/class/net directories (7), and at start-up up to 8 reader threads with 3 open at a time
// (24); nvidia-smi's pipes and pidfd (5) and the single file reads come after those are closed.
inline constexpr std::size_t MIN_OPEN_FILES = 32;

// Raises the soft open-file limit to the hard one; throws std::runtime_error when even that is
// below MIN_OPEN_FILES, so that the run ends before the terminal is touched.
void ensure_open_file_limit();

struct CollectorOptions {
    std::string root = "/";  // everything is read below this directory
};

struct RefreshResult {
    Snapshot snapshot;
    Duration elapsed;  // since the previous refresh (or construction)
};

// The long-lived context every refresh reads from.
class SystemCollector {
public:
    explicit SystemCollector(CollectorOptions options = {});
    ~SystemCollector();
    SystemCollector(SystemCollector&&) noexcept;
    SystemCollector& operator=(SystemCollector&&) noexcept;

    RefreshResult refresh();
    // The task (by pid or thread id) that later refreshes read in full, as the one looked at
    // closely: no figure of it is older than the refresh. 0: none.
    void watch(uint32_t id);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace metrics
