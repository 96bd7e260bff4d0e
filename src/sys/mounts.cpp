#include "base/line.hpp"
#include "base/path.hpp"
#include "sys/mounts.hpp"
#include "sys/text.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <pthread.h>
#include <sys/statvfs.h>

#include "sys/file.hpp"

namespace sys {
namespace {

constexpr std::array<std::string_view, 14> EXCLUDED_TYPES = {
    "rootfs", "sysfs",    "proc",       "tmpfs",   "devtmpfs", "cgroup", "cgroup2",
    "pstore", "squashfs", "rpc_pipefs", "iso9660", "nfs",      "nfs4",   "cifs",
};

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// statvfs needs little stack; the default (8 MiB of address space each) would make a handful of
// stuck queries cost more than the whole program under a tight `ulimit -v`.
constexpr std::size_t QUERY_STACK = std::size_t{64} * 1024;

}  // namespace

uint64_t block_bytes(uint64_t blocks, uint64_t block_size) {
    uint64_t bytes = 0;
    return __builtin_mul_overflow(blocks, block_size, &bytes) ? UINT64_MAX : bytes;
}

struct SpaceReader::State {
    struct Slot {
        bool busy = false;        // a query is out (perhaps stuck in the kernel)
        bool answered = false;    // an answer not yet taken
        Answer answer;
    };
    std::mutex lock;
    std::condition_variable done;
    std::map<std::string, Slot> slots;  // by path
};

namespace {

struct Query {
    std::shared_ptr<SpaceReader::State> state;
    std::string path;
};

void* run_query(void* arg) {
    std::unique_ptr<Query> query(static_cast<Query*>(arg));
    ::pthread_setname_np(::pthread_self(), "statvfs");  // so a stuck one can be told apart
    struct statvfs st{};
    SpaceReader::Answer answer;
    if (::statvfs(query->path.c_str(), &st) == 0) {
        answer = {SpaceReader::Answer::Ok, block_bytes(st.f_blocks, st.f_frsize), block_bytes(st.f_bavail, st.f_frsize)};
    } else {
        answer.kind = SpaceReader::Answer::Failed;
    }
    // The slot was made before the thread: finding it allocates nothing, so nothing can throw here.
    std::lock_guard guard(query->state->lock);
    auto slot = query->state->slots.find(query->path);
    if (slot != query->state->slots.end()) {
        slot->second.busy = false;
        slot->second.answered = true;
        slot->second.answer = answer;
    }
    query->state->done.notify_all();
    return nullptr;
}

// False when no thread could be made (the query is then simply not asked this time).
bool start_query(const std::shared_ptr<SpaceReader::State>& state, const std::string& path) {
    auto query = std::make_unique<Query>(Query{state, path});
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return false;
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    ::pthread_attr_setstacksize(&attr, std::max<std::size_t>(QUERY_STACK, PTHREAD_STACK_MIN));
    // Signals stay with the main thread: the new thread starts with all of them blocked.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t thread;
    const bool ok = ::pthread_create(&thread, &attr, run_query, query.get()) == 0;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::pthread_attr_destroy(&attr);
    if (ok) static_cast<void>(query.release());  // the thread owns it now
    return ok;
}

}  // namespace

SpaceReader::SpaceReader(std::chrono::milliseconds wait) : state_(std::make_shared<State>()), wait_(wait) {}
// Queries still out own the state with their thread; they finish (or not) on their own.
SpaceReader::~SpaceReader() = default;
SpaceReader::SpaceReader(SpaceReader&&) noexcept = default;
SpaceReader& SpaceReader::operator=(SpaceReader&&) noexcept = default;

std::vector<SpaceReader::Answer> SpaceReader::read(const std::vector<std::string>& paths) {
    const auto deadline = std::chrono::steady_clock::now() + wait_;
    std::unique_lock guard(state_->lock);
    // Only the queries asked now are waited for: one still out from an earlier pass is stuck,
    // and waiting for it would slow every refresh by the whole limit.
    std::vector<const std::string*> asked;
    for (const auto& path : paths) {
        auto& slot = state_->slots[path];
        if (slot.busy) continue;
        slot.busy = true;
        guard.unlock();
        const bool started = start_query(state_, path);
        guard.lock();
        if (started) asked.push_back(&path);
        else state_->slots[path].busy = false;
    }
    auto all_in = [&] {
        for (const std::string* path : asked) {
            if (state_->slots[*path].busy) return false;
        }
        return true;
    };
    state_->done.wait_until(guard, deadline, all_in);
    std::vector<Answer> answers;
    answers.reserve(paths.size());
    for (const auto& path : paths) {
        const auto& slot = state_->slots[path];
        answers.push_back(slot.answered ? slot.answer : Answer{});
    }
    // Taken only now: a path listed twice gets the same answer both times.
    for (const auto& path : paths) state_->slots[path].answered = false;
    return answers;
}

std::string decode_mount_field(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
            is_octal(field[i + 3])) {
            int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            if (value <= 0xFF) {
                out.push_back(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

std::vector<MountEntry> parse_mounts(std::string_view text) {
    std::vector<MountEntry> mounts;
    while (!text.empty()) {
        std::string_view line = base::take_line(text);
        std::array<std::string_view, 3> fields;
        std::size_t found = 0;
        while (found < fields.size()) {
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
            if (line.empty()) break;
            auto end = line.find_first_of(" \t");
            fields[found++] = line.substr(0, end);
            line = end == std::string_view::npos ? std::string_view{} : line.substr(end);
        }
        if (found < fields.size()) continue;
        mounts.push_back({decode_mount_field(fields[0]), decode_mount_field(fields[1]), decode_mount_field(fields[2])});
    }
    return mounts;
}

bool is_excluded_mount(const MountEntry& entry) {
    for (auto type : EXCLUDED_TYPES) {
        if (entry.fs_type == type) return true;
    }
    std::string_view mp = entry.mount_point;
    if (mp.starts_with("/sys") || mp.starts_with("/proc")) return true;
    if (mp.starts_with("/run") && !mp.starts_with("/run/media")) return true;
    return entry.device.starts_with("sunrpc");
}

std::vector<Disk> list_disks(const std::string& root, SpaceReader& space) {
    std::string text;
    if (!read_file(base::join_path(root, "proc/self/mounts"), text) && !read_file(base::join_path(root, "proc/mounts"), text)) {
        return {};
    }
    std::vector<MountEntry> kept;
    std::vector<std::string> paths;
    for (auto& entry : parse_mounts(text)) {
        if (is_excluded_mount(entry)) continue;
        paths.push_back(base::join_path(root, entry.mount_point));
        kept.push_back(std::move(entry));
    }
    const auto answers = space.read(paths);
    std::vector<Disk> disks;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const auto& answer = answers[i];
        if (answer.kind == SpaceReader::Answer::Failed) continue;
        disks.push_back({std::move(kept[i].mount_point), std::move(kept[i].fs_type), answer.total, answer.available,
                         answer.kind == SpaceReader::Answer::Ok});
    }
    return disks;
}

std::vector<Disk> list_disks(const std::string& root) {
    SpaceReader space;
    return list_disks(root, space);
}

void refresh_disk_space(const std::string& root, std::vector<Disk>& disks, SpaceReader& space) {
    std::vector<std::string> paths;
    paths.reserve(disks.size());
    for (const auto& disk : disks) paths.push_back(base::join_path(root, disk.mount_point));
    const auto answers = space.read(paths);
    for (std::size_t i = 0; i < disks.size(); ++i) {
        if (answers[i].kind != SpaceReader::Answer::Ok) continue;
        if (!disks[i].measured) {
            disks[i].total = answers[i].total;
            disks[i].measured = true;
        }
        disks[i].available = answers[i].available;
    }
}

void refresh_disk_space(const std::string& root, std::vector<Disk>& disks) {
    SpaceReader space;
    refresh_disk_space(root, disks, space);
}

}  // namespace sys
