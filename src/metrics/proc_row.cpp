#include <algorithm>
#include <cmath>
#include <string>

#include "metrics/build_proc_row.hpp"

std::string status_name(char state) {
    switch (state) {
        case 'R': return "Run";
        case 'S': return "Sleep";
        case 'D': return "UninterruptibleDiskSleep";
        case 'Z': return "Zombie";
        case 'T': return "Stop";
        case 't': return "Tracing";
        case 'X':
        case 'x': return "Dead";
        case 'K': return "Wakekill";
        case 'W': return "Waking";
        case 'P': return "Parked";
        case 'I': return "Idle";
        default: return "Unknown(" + std::to_string(static_cast<unsigned>(static_cast<unsigned char>(state))) + ")";
    }
}

ProcRow build_proc_row(const sys::TaskEntry& task, const sys::UserTable& users) {
    ProcRow row;
    row.pid = task.pid;
    const sys::ProcessIdentity* identity = task.identity.get();
    if (identity && identity->joined) {
        row.command = SharedText(identity->joined);
    } else if (identity && !identity->args.empty()) {
        row.command = sys::join_args(identity->args);
    } else {
        row.command = task.name;
    }
    if (identity && identity->uid) {
        row.uid = "Uid(" + std::to_string(*identity->uid) + ")";
        if (const std::string* name = users.find(*identity->uid)) row.user = *name;
    }
    row.cpu = task.cpu;
    row.rss = task.rss_bytes;
    row.vms = task.vsize;
    row.status = status_name(task.state);
    if (!task.is_thread) row.threads = task.other_threads;
    // The kernel reports 0 for a task without a parent (init, kthreadd).
    if (task.ppid != 0) row.ppid = task.ppid;
    row.run_time = task.run_time;
    return row;
}

namespace {

// NaN never comes from the collector; should one appear it sorts as 0 rather than break the order.
float cpu_key(float cpu) { return std::isnan(cpu) ? 0.0f : cpu; }

}  // namespace

void sort_rows(std::vector<ProcRow>& rows, SortKey key, bool desc) {
    auto before = [key, desc](const ProcRow& a, const ProcRow& b) {
        int order = 0;  // -1: a's key smaller, 1: larger
        switch (key) {
            case SortKey::Cpu: {
                float x = cpu_key(a.cpu), y = cpu_key(b.cpu);
                order = x < y ? -1 : (y < x ? 1 : 0);
                break;
            }
            case SortKey::Mem: order = a.rss < b.rss ? -1 : (b.rss < a.rss ? 1 : 0); break;
            case SortKey::Pid: order = a.pid < b.pid ? -1 : (b.pid < a.pid ? 1 : 0); break;
        }
        if (order != 0) return desc ? order > 0 : order < 0;
        return a.pid < b.pid;
    };
    std::stable_sort(rows.begin(), rows.end(), before);
}
