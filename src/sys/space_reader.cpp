#include "sys/space_reader.hpp"

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <pthread.h>
#include <sys/statvfs.h>

namespace sys {
namespace {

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

}  // namespace sys
