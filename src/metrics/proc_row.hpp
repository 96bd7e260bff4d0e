#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "metrics/shared_text.hpp"

namespace metrics {

// One process (or one thread entry) as shown on screen; owns all its texts.
struct ProcRow {
    uint32_t pid = 0;
    std::optional<uint32_t> ppid;
    // The texts are shared by every row that shows the same one (a process's threads, a user's
    // processes, a state): tens of thousands of rows hold a pointer each rather than a copy.
    SharedText command;  // shared with the process's threads
    OptionalText user;
    OptionalText uid;  // "Uid(1000)"
    SharedText status;
    float cpu = 0.0f;  // percent of one CPU: 100 per busy CPU
    uint64_t rss = 0;  // bytes
    uint64_t vms = 0;  // bytes
    std::optional<uint64_t> threads;  // other threads of a process; absent for a thread entry
    std::optional<int32_t> nice;      // never filled
    std::optional<uint64_t> run_time; // seconds since start

    friend bool operator==(const ProcRow&, const ProcRow&) = default;
};

enum class SortKey { Cpu, Mem, Pid };

// Stable ordering by the key in the given direction; ties go by ascending pid in both directions.
void sort_rows(std::vector<ProcRow>& rows, SortKey key, bool desc);

}  // namespace metrics
