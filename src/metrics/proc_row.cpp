#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "metrics/build_proc_row.hpp"

namespace metrics {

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

namespace {

// Each state's text, made once and shared by every row in that state.
SharedText shared_status(char state) {
    static const std::array<std::string, 256> texts = [] {
        std::array<std::string, 256> made;
        for (std::size_t c = 0; c < made.size(); ++c) made[c] = status_name(static_cast<char>(c));
        return made;
    }();
    return SharedText::lasting(texts[static_cast<unsigned char>(state)]);
}

// "Uid(N)" for each uid seen, made once for the program; there are as many as users with
// processes. Rows may be made on the reader's workers, hence the lock.
SharedText uid_text(uint32_t uid) {
    static std::mutex lock;
    static std::unordered_map<uint32_t, std::string> texts;
    std::lock_guard<std::mutex> hold(lock);
    auto [it, fresh] = texts.try_emplace(uid);
    if (fresh) {
        char text[24] = "Uid(";  // "Uid(4294967295)" at most
        char* end = std::to_chars(text + 4, text + sizeof(text) - 1, uid).ptr;
        *end++ = ')';
        it->second.assign(text, end);
    }
    return SharedText::lasting(it->second);
}

// The user's name as shared text, made again only when the directory's answer for the uid changes.
const SharedText& user_text(uint32_t uid, const std::string& name) {
    thread_local std::unordered_map<uint32_t, SharedText> names;
    auto [it, fresh] = names.try_emplace(uid);
    if (fresh || it->second.str() != name) it->second = SharedText(name);
    return it->second;
}

}  // namespace

void RowMaker::fill(ProcRow& row, const sys::TaskEntry& task) {
    row.pid = task.pid;
    const sys::ProcessIdentity* identity = task.identity.get();
    if (identity && identity->command) {
        row.command = SharedText(identity->command);
    } else {
        row.command = task.name;
    }
    if (task.uid) {
        if (uid_ != task.uid) {
            uid_ = task.uid;
            uid_text_ = uid_text(*task.uid);
            const std::string* name = users_.find(*task.uid);
            user_ = name ? OptionalText(user_text(*task.uid, *name)) : OptionalText();
        }
        row.uid = uid_text_;
        row.user = user_;
    }
    row.cpu = task.cpu;
    row.rss = task.rss_bytes;
    row.vms = task.vsize;
    row.status = shared_status(task.state);
    if (!task.is_thread) row.threads = task.other_threads;
    // The kernel reports 0 for a task without a parent (init, kthreadd).
    if (task.ppid != 0) row.ppid = task.ppid;
    row.run_time = task.run_time;
}

ProcRow build_proc_row(const sys::TaskEntry& task, sys::UserTable& users) {
    ProcRow row;
    RowMaker(users).fill(row, task);
    return row;
}

namespace {

// An unsigned key that orders as the share does. NaN never comes from the collector; should one
// appear it sorts as 0 rather than break the order (and -0 is 0, as the float compares).
uint64_t cpu_key(float cpu) {
    if (std::isnan(cpu) || cpu == 0.0f) cpu = 0.0f;
    const auto bits = std::bit_cast<uint32_t>(cpu);
    return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

uint64_t sort_key(const ProcRow& r, SortKey key) {
    switch (key) {
        case SortKey::Cpu: return cpu_key(r.cpu);
        case SortKey::Mem: return r.rss;
        case SortKey::Pid: return r.pid;
    }
    return 0;
}

struct Item {
    uint64_t key;
    uint32_t pid;
    uint32_t index;
};

// Below this many rows std::sort is as quick.
constexpr std::size_t RADIX_MIN = 1024;

// items[from, to) by pid, stably, in two passes of 11 bits; by std::sort should a pid not fit.
void radix_by_pid(std::vector<Item>& items, std::size_t from, std::size_t to) {
    constexpr unsigned BITS = 11;
    constexpr std::size_t BUCKETS = std::size_t{1} << BITS;
    const auto b = items.begin() + static_cast<std::ptrdiff_t>(from);
    const auto e = items.begin() + static_cast<std::ptrdiff_t>(to);
    if (std::any_of(b, e, [](const Item& i) { return i.pid >> (2 * BITS) != 0; })) {
        std::sort(b, e, [](const Item& x, const Item& y) { return x.pid != y.pid ? x.pid < y.pid : x.index < y.index; });
        return;
    }
    std::vector<Item> scratch(to - from);
    std::vector<std::size_t> at(BUCKETS);
    Item* in = items.data() + from;
    Item* out = scratch.data();
    for (unsigned shift = 0; shift < 2 * BITS; shift += BITS) {
        std::fill(at.begin(), at.end(), 0);
        for (std::size_t i = 0; i < to - from; ++i) ++at[(in[i].pid >> shift) & (BUCKETS - 1)];
        std::size_t sum = 0;
        for (std::size_t& n : at) sum += std::exchange(n, sum);
        for (std::size_t i = 0; i < to - from; ++i) out[at[(in[i].pid >> shift) & (BUCKETS - 1)]++] = in[i];
        std::swap(in, out);
    }
    // Two passes: the sorted run is back where it started.
}

}  // namespace

void sort_rows(std::vector<ProcRow>& rows, SortKey key, bool desc) {
    if (rows.size() < 2) return;
    // Sort small (key, pid, index) records, then move each row once into its place: moving whole
    // rows through a merge sort cost more time, and a scratch copy of every row, than the rest.
    auto before = [desc](const Item& a, const Item& b) {
        if (a.key != b.key) return desc ? a.key > b.key : a.key < b.key;
        if (a.pid != b.pid) return a.pid < b.pid;
        return a.index < b.index;  // equal rows keep their order, as a stable sort would
    };
    // The index as the last key makes every pair ordered, so an unstable sort is stable here,
    // and quicker than a merge sort with its scratch copy. Most rows of a busy machine share one
    // key, that of a zero figure (the tasks that used no CPU, kernel threads' memory), and come in
    // pid order already: those are only gathered between the others, and a part already in
    // order (by pid, the order rows come in) is left as it is.
    const uint64_t common = sort_key(ProcRow{}, key);
    auto group_of = [&](uint64_t k) { return k == common ? 1 : (desc ? k > common : k < common) ? 0 : 2; };
    std::size_t counts[3] = {0, 0, 0};
    for (const ProcRow& r : rows) ++counts[group_of(sort_key(r, key))];
    std::size_t next[3] = {0, counts[0], counts[0] + counts[1]};
    std::vector<Item> items(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const uint64_t k = sort_key(rows[i], key);
        items[next[group_of(k)]++] = Item{k, rows[i].pid, static_cast<uint32_t>(i)};
    }
    auto sort_part = [&](std::size_t from, std::size_t to) {
        const auto b = items.begin() + static_cast<std::ptrdiff_t>(from);
        const auto e = items.begin() + static_cast<std::ptrdiff_t>(to);
        if (!std::is_sorted(b, e, before)) std::sort(b, e, before);
    };
    sort_part(0, counts[0]);
    // The rows of one figure go by pid alone. Where pids have come round, a process's threads
    // are out of pid order with the processes after it, and the part is large: a radix sort
    // over the pid's bits (below 2^22 on Linux) in two stable passes.
    const std::size_t level_end = counts[0] + counts[1];
    if (!std::is_sorted(items.begin() + static_cast<std::ptrdiff_t>(counts[0]),
                        items.begin() + static_cast<std::ptrdiff_t>(level_end), before)) {
        if (counts[1] >= RADIX_MIN) {
            radix_by_pid(items, counts[0], level_end);
        } else {
            std::sort(items.begin() + static_cast<std::ptrdiff_t>(counts[0]),
                      items.begin() + static_cast<std::ptrdiff_t>(level_end), before);
        }
    }
    sort_part(level_end, items.size());

    // Apply the permutation in place, one cycle at a time.
    std::vector<bool> placed(rows.size(), false);
    for (std::size_t start = 0; start < rows.size(); ++start) {
        if (placed[start] || items[start].index == start) {
            placed[start] = true;
            continue;
        }
        ProcRow held = std::move(rows[start]);
        std::size_t at = start;
        for (;;) {
            std::size_t from = items[at].index;
            placed[at] = true;
            if (from == start) {
                rows[at] = std::move(held);
                break;
            }
            rows[at] = std::move(rows[from]);
            at = from;
        }
    }
}

}  // namespace metrics
