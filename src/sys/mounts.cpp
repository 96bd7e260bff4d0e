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

// Filesystems whose space comes from a server or a cluster; FUSE ones are told by their type's prefix.
constexpr std::array<std::string_view, 13> REMOTE_TYPES = {
    "nfs",  "nfs4", "cifs",   "smb3",  "smbfs", "ceph", "9p",
    "afs",  "ncpfs", "lustre", "gfs2", "ocfs2", "virtiofs",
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
    using Clock = std::chrono::steady_clock;
    struct Slot {
        bool busy = false;      // a query is out (perhaps stuck in the kernel)
        bool answered = false;  // an answer not yet taken
        Answer answer;
    };
    struct Job {
        const std::string* path;  // a key of `slots`, whose nodes never move
        Slot* slot;
        bool local;
    };
    // One worker thread's part of the state; the thread owns it.
    struct Worker {
        std::condition_variable wake;
        bool querying = false;
        bool spare = false;     // listed in `spares`
        uint64_t pass = 0;      // of the query it is in
        Clock::time_point since;  // when that query began
    };

    std::mutex lock;
    std::condition_variable done;  // the caller waits here for its pass's last answer
    std::map<std::string, Slot> slots;  // by path
    std::vector<Job> queue;             // this pass's queries; the active worker takes them in order
    std::size_t next = 0;
    std::size_t outstanding = 0;  // this pass's queries not yet answered
    uint64_t pass = 0;
    Worker* active = nullptr;       // the one worker that takes from the queue
    std::vector<Worker*> spares;    // idle workers that once were left to a slow query
    bool closing = false;
};

namespace {

using State = SpaceReader::State;

// Idle workers kept for the next query that outlasts its share of the wait: enough for a couple
// of slow but living mounts (a distant sshfs) to cost no thread per pass. More leave.
constexpr std::size_t SPARES_MAX = 2;
constexpr const char* BUSY_NAME = "statvfs";  // so a stuck query can be told apart
constexpr const char* IDLE_NAME = "statvfs-idle";

SpaceReader::Answer ask(const std::string& path) {
    struct statvfs st{};
    if (::statvfs(path.c_str(), &st) != 0) return {SpaceReader::Answer::Failed};
    return {SpaceReader::Answer::Ok, block_bytes(st.f_blocks, st.f_frsize), block_bytes(st.f_bavail, st.f_frsize)};
}

void take_answer(State& state, const State::Job& job, const SpaceReader::Answer& answer, uint64_t pass) {
    job.slot->busy = false;
    job.slot->answered = true;
    job.slot->answer = answer;
    // A late answer to an earlier pass is kept for the next one, but this pass does not count it.
    if (pass == state.pass && --state.outstanding == 0) state.done.notify_one();
}

struct Start {
    std::shared_ptr<State> state;
    State::Worker* worker;
};

void* run_worker(void* arg) {
    std::shared_ptr<State> state;
    std::unique_ptr<State::Worker> self;
    {
        std::unique_ptr<Start> start(static_cast<Start*>(arg));
        state = std::move(start->state);
        self.reset(start->worker);
    }
    bool named_busy = true;
    ::pthread_setname_np(::pthread_self(), BUSY_NAME);
    std::unique_lock guard(state->lock);
    while (!state->closing) {
        if (state->active == self.get() && state->next < state->queue.size()) {
            if (!named_busy) named_busy = ::pthread_setname_np(::pthread_self(), BUSY_NAME) == 0;
            const State::Job job = state->queue[state->next++];
            self->querying = true;
            self->pass = state->pass;
            self->since = State::Clock::now();
            guard.unlock();
            const SpaceReader::Answer answer = ask(*job.path);
            guard.lock();
            self->querying = false;
            take_answer(*state, job, answer, self->pass);
            continue;
        }
        if (state->active != self.get() && !self->spare) {
            // Left to a slow query, which has now returned: wait as a spare, or leave.
            if (state->spares.size() >= SPARES_MAX) break;
            state->spares.push_back(self.get());
            self->spare = true;
        }
        if (named_busy) named_busy = ::pthread_setname_np(::pthread_self(), IDLE_NAME) != 0;
        self->wake.wait(guard);
    }
    if (self->spare) std::erase(state->spares, self.get());
    if (state->active == self.get()) state->active = nullptr;
    return nullptr;
}

// A new worker thread, made active; nullptr when no thread can be had. Under the lock: the new
// thread waits for it before it looks at the queue.
State::Worker* make_worker(const std::shared_ptr<State>& state) {
    auto worker = std::make_unique<State::Worker>();
    auto start = std::make_unique<Start>(Start{state, worker.get()});
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return nullptr;
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    ::pthread_attr_setstacksize(&attr, std::max<std::size_t>(QUERY_STACK, PTHREAD_STACK_MIN));
    // Signals stay with the main thread: the new thread starts with all of them blocked.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t thread;
    const bool ok = ::pthread_create(&thread, &attr, run_worker, start.get()) == 0;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::pthread_attr_destroy(&attr);
    if (!ok) return nullptr;
    static_cast<void>(start.release());  // the thread owns it now
    state->active = worker.get();
    return worker.release();
}

// The worker to take the queue: a spare before a new thread.
State::Worker* take_worker(const std::shared_ptr<State>& state) {
    if (!state->spares.empty()) {
        State::Worker* worker = state->spares.back();
        state->spares.pop_back();
        worker->spare = false;
        state->active = worker;
        return worker;
    }
    return make_worker(state);
}

// No worker to be had: the local disks of the rest of the queue are asked here, the others not
// at all this time.
void ask_in_place(State& state, std::unique_lock<std::mutex>& guard) {
    while (state.next < state.queue.size()) {
        const State::Job job = state.queue[state.next++];
        if (!job.local) {
            job.slot->busy = false;
            --state.outstanding;
            continue;
        }
        guard.unlock();
        const SpaceReader::Answer answer = ask(*job.path);
        guard.lock();
        take_answer(state, job, answer, state.pass);
    }
}

}  // namespace

SpaceReader::SpaceReader(std::chrono::milliseconds wait) : state_(std::make_shared<State>()), wait_(wait) {}

// The workers own the state with it; idle ones leave now, stuck ones when (if) their query returns.
SpaceReader::~SpaceReader() {
    if (!state_) return;
    std::lock_guard guard(state_->lock);
    state_->closing = true;
    if (state_->active) state_->active->wake.notify_one();
    for (State::Worker* spare : state_->spares) spare->wake.notify_one();
}

SpaceReader::SpaceReader(SpaceReader&&) noexcept = default;

SpaceReader& SpaceReader::operator=(SpaceReader&& other) noexcept {
    if (this != &other) {
        SpaceReader gone(std::move(*this));
        state_ = std::move(other.state_);
        wait_ = other.wait_;
    }
    return *this;
}

std::vector<SpaceReader::Answer> SpaceReader::read(const std::vector<std::string>& paths, const std::vector<bool>& local) {
    const auto deadline = State::Clock::now() + wait_;
    const auto stall = std::max<State::Clock::duration>(wait_ / 4, std::chrono::milliseconds(1));
    State& s = *state_;
    std::unique_lock guard(s.lock);
    ++s.pass;
    s.queue.clear();
    s.next = 0;
    std::vector<State::Slot*> listed;
    listed.reserve(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        auto [it, added] = s.slots.try_emplace(paths[i]);
        listed.push_back(&it->second);
        // A path listed twice is asked once; one still out from an earlier pass is stuck, and is
        // neither asked again nor waited for.
        if (it->second.busy) continue;
        it->second.busy = true;
        s.queue.push_back({&it->first, &it->second, i < local.size() && local[i]});
    }
    s.outstanding = s.queue.size();
    bool woken = false;
    while (s.outstanding > 0) {
        const auto now = State::Clock::now();
        if (now >= deadline) break;
        State::Worker* worker = s.active;
        // Still in a query of an earlier pass, or long in one with others waiting behind it.
        if (worker && worker->querying &&
            (worker->pass != s.pass || (s.next < s.queue.size() && now - worker->since >= stall))) {
            s.active = worker = nullptr;
        }
        if (!worker) {
            worker = take_worker(state_);
            if (!worker) {
                ask_in_place(s, guard);
                break;
            }
            woken = false;
        }
        if (!woken) {
            worker->wake.notify_one();
            woken = true;
        }
        // Woken by the last answer, or in time to see whether the worker has stalled.
        auto until = deadline;
        if (s.next < s.queue.size()) until = std::min(until, (worker->querying ? worker->since : now) + stall);
        s.done.wait_until(guard, until);
    }
    // Queries never taken are not asked this time.
    for (std::size_t i = s.next; i < s.queue.size(); ++i) s.queue[i].slot->busy = false;
    s.queue.clear();
    s.next = 0;

    std::vector<Answer> answers;
    answers.reserve(paths.size());
    for (const State::Slot* slot : listed) answers.push_back(slot->answered ? slot->answer : Answer{});
    // Taken only now: a path listed twice gets the same answer both times.
    for (State::Slot* slot : listed) slot->answered = false;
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

bool is_local_disk(const MountEntry& entry) {
    if (entry.fs_type.starts_with("fuse")) return false;  // fuse, fuseblk, fuse.*: a daemon answers
    for (auto type : REMOTE_TYPES) {
        if (entry.fs_type == type) return false;
    }
    // An overlay's space is its upper layer's, on the disk under a container runtime's store; a
    // ZFS dataset is named by its pool, not by a device.
    return entry.device.starts_with("/dev/") || entry.fs_type == "overlay" || entry.fs_type == "zfs";
}

std::vector<Disk> list_disks(const std::string& root, SpaceReader& space) {
    std::string text;
    if (!read_file(base::join_path(root, "proc/self/mounts"), text) && !read_file(base::join_path(root, "proc/mounts"), text)) {
        return {};
    }
    std::vector<MountEntry> kept;
    std::vector<std::string> paths;
    std::vector<bool> local;
    for (auto& entry : parse_mounts(text)) {
        if (is_excluded_mount(entry)) continue;
        paths.push_back(base::join_path(root, entry.mount_point));
        local.push_back(is_local_disk(entry));
        kept.push_back(std::move(entry));
    }
    const auto answers = space.read(paths, local);
    std::vector<Disk> disks;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const auto& answer = answers[i];
        if (answer.kind == SpaceReader::Answer::Failed) continue;
        disks.push_back({std::move(kept[i].mount_point), std::move(kept[i].fs_type), answer.total, answer.available,
                         answer.kind == SpaceReader::Answer::Ok, local[i]});
    }
    return disks;
}

std::vector<Disk> list_disks(const std::string& root) {
    SpaceReader space;
    return list_disks(root, space);
}

void refresh_disk_space(const std::string& root, std::vector<Disk>& disks, SpaceReader& space) {
    std::vector<std::string> paths;
    std::vector<bool> local;
    paths.reserve(disks.size());
    local.reserve(disks.size());
    for (const auto& disk : disks) {
        paths.push_back(base::join_path(root, disk.mount_point));
        local.push_back(disk.local);
    }
    const auto answers = space.read(paths, local);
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
