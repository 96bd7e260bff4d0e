#include "sys/kernel_tasks.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <utility>

#include <climits>
#include <cstddef>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/bpf/task_record.h"

#ifdef GRAVLEN_HAVE_BPF
#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "base/fd.hpp"
#include "sys/file.hpp"
#include "sys/host.hpp"
#include "task_iter.skel.h"
#endif

namespace sys {

#ifdef GRAVLEN_HAVE_BPF

namespace {

// Room for libbpf's loading, with a margin for other versions of it.
constexpr std::size_t LOAD_STACK = std::size_t{1024} * 1024;

// Each read of the iterator hands over at most the kernel's buffer of 8 pages; a larger one
// takes it whole.
constexpr std::size_t READ_CHUNK = std::size_t{64} * 1024;

// The inode numbers the kernel gives the machine's own namespaces (proc_ns.h).
constexpr ino_t PROC_PID_INIT_INO = 0xEFFFFFFC;
constexpr ino_t PROC_TIME_INIT_INO = 0xEFFFFFFA;

int silent_print(enum libbpf_print_level, const char*, va_list) { return 0; }

int64_t monotonic_now() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The kernel's pids and times are those of the machine's namespaces; in any other the records
// would not match what /proc shows there.
bool in_machine_namespaces() {
    struct stat st {};
    if (::stat("/proc/self/ns/pid", &st) != 0 || st.st_ino != PROC_PID_INIT_INO) return false;
    if (::stat("/proc/self/ns/time", &st) == 0) return st.st_ino == PROC_TIME_INIT_INO;
    return errno == ENOENT;  // a kernel without time namespaces
}

// How many tasks the machine has. 0 unknown.
std::size_t machine_tasks() {
    std::string text;
    return read_file("/proc/loadavg", text) ? loadavg_tasks(text) : 0;
}

// How long the loading child may take: it needs some 30 ms, a loaded machine a few times that.
constexpr int LOAD_TIMEOUT_MS = 10'000;

// What the loading child hands back: the iterator's link, and when the kernel took the walk too,
// the walk's link and its map of pages.
struct Loaded {
    base::UniqueFd iterator;
    base::UniqueFd walk;
    base::UniqueFd pages;
    uint32_t verified = 0;  // the verifier's instruction count for the iterator's program
    uint32_t walk_verified = 0;
};

// The message that carries the links: the verifier's counts, and room for three descriptors.
constexpr std::size_t LINK_FDS_MAX = 3;
struct LinkMessage {
    explicit LinkMessage(uint32_t (&verified)[2]) : iov{verified, sizeof verified} {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    LinkMessage(const LinkMessage&) = delete;  // msg points into it
    LinkMessage& operator=(const LinkMessage&) = delete;

    iovec iov;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * LINK_FDS_MAX)]{};
    msghdr msg{};
};

// The descriptors (one, or three with the walk) and the verifier's counts, from the loading child
// to the reader.
bool send_links(int sock, const int* fds, std::size_t count, uint32_t (&verified)[2]) {
    LinkMessage m(verified);
    msghdr& msg = m.msg;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * count);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * count);
    std::memcpy(CMSG_DATA(c), fds, sizeof(int) * count);
    return ::sendmsg(sock, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof verified);
}

Loaded receive_links(int sock) {
    Loaded loaded;
    pollfd p{sock, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, LOAD_TIMEOUT_MS);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return loaded;
    uint32_t verified[2] = {0, 0};
    LinkMessage m(verified);
    msghdr& msg = m.msg;
    ssize_t n;
    do {
        n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    cmsghdr* c = n >= 0 ? CMSG_FIRSTHDR(&msg) : nullptr;
    if (!c || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) return loaded;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    if (count != 1 && count != LINK_FDS_MAX) return loaded;
    int fds[LINK_FDS_MAX];
    std::memcpy(fds, CMSG_DATA(c), sizeof(int) * count);
    base::UniqueFd held[LINK_FDS_MAX];
    for (std::size_t i = 0; i < count; ++i) held[i].reset(fds[i]);
    if (n != static_cast<ssize_t>(sizeof verified) || (msg.msg_flags & MSG_CTRUNC)) return loaded;
    loaded.iterator = std::move(held[0]);
    loaded.walk = std::move(held[1]);
    loaded.pages = std::move(held[2]);
    loaded.verified = verified[0];
    loaded.walk_verified = verified[1];
    return loaded;
}

uint32_t verified_instructions_of(const bpf_program* prog) {
    bpf_prog_info info{};
    uint32_t size = sizeof info;
    return bpf_obj_get_info_by_fd(bpf_program__fd(prog), &info, &size) == 0 ? info.verified_insns : 0;
}

// Pages in the walk's map: room for the machine's tasks at load and a quarter more, with some 6,000
// to spare (142 bytes a task on average, 25 a page at the least). A walk that finds no room hands
// that pass and every later one to the iterator. At most 24 MiB, kernel memory held while gravlen runs.
constexpr std::size_t WALK_PAGES_MIN = 256;
constexpr std::size_t WALK_PAGES_MAX = 6144;
uint32_t walk_pages_for(std::size_t tasks) {
    const std::size_t per_page = GRAVLEN_WALK_DATA_BYTES / 160;
    return static_cast<uint32_t>(std::min(WALK_PAGES_MAX, WALK_PAGES_MIN + (tasks + tasks / 4) / per_page));
}

// The loading child: the programs loaded, verified and attached, and the descriptors sent back;
// the links, and with them the programs, live on in the kernel while the reader holds them.
[[noreturn]] void load_and_send(int sock, pid_t reader, uint32_t walk_pages) {
    // libbpf reports every failure on standard error, which is the screen here.
    libbpf_set_print(silent_print);
    task_iter* skel = task_iter__open();
    if (!skel) ::_exit(1);
    const uint32_t pages = walk_pages != 0 ? walk_pages : walk_pages_for(machine_tasks());
    bool walk = bpf_map__set_max_entries(skel->maps.walk_pages, pages) == 0;
    if (!walk || task_iter__load(skel) != 0) {
        // A kernel without the open-coded task iterator (before 6.7) refuses the walk: the
        // iterator alone, and the map it would have filled as small as it can be.
        task_iter__destroy(skel);
        skel = task_iter__open();
        if (!skel) ::_exit(1);
        bpf_program__set_autoload(skel->progs.walk_tasks, false);
        if (task_iter__load(skel) != 0) ::_exit(1);
        walk = false;
    }
    bpf_link* link = bpf_program__attach_iter(skel->progs.dump_tasks, nullptr);
    if (!link) ::_exit(1);
    int fds[LINK_FDS_MAX] = {bpf_link__fd(link), -1, -1};
    uint32_t verified[2] = {verified_instructions_of(skel->progs.dump_tasks), 0};
    bpf_link* walk_link = nullptr;
    if (walk) {
        // The walk runs once a read, on the reader's main thread, which lives as long as it does.
        union bpf_iter_link_info target{};
        target.task.tid = static_cast<uint32_t>(reader);
        LIBBPF_OPTS(bpf_iter_attach_opts, opts, .link_info = &target, .link_info_len = sizeof target);
        walk_link = bpf_program__attach_iter(skel->progs.walk_tasks, &opts);
    }
    std::size_t count = 1;
    if (walk_link) {
        fds[1] = bpf_link__fd(walk_link);
        fds[2] = bpf_map__fd(skel->maps.walk_pages);
        verified[1] = verified_instructions_of(skel->progs.walk_tasks);
        count = LINK_FDS_MAX;
    }
    ::_exit(send_links(sock, fds, count, verified) ? 0 : 1);
}

}  // namespace

struct KernelTaskPass::Impl {
    Impl(uint64_t ns_per_tick, uint64_t page_size) : parser(ns_per_tick, page_size) {}

    // The links alone keep the programs in the kernel: descriptors held for the run.
    base::UniqueFd link;
    base::UniqueFd walk_link;  // none on a kernel without the walk
    base::UniqueFd walk_pages;
    bool walk_on = true;
    // The walk's map is read in place, through a mapping of its first pages, as many as the
    // walks have used and a little more: mapping them anew at each pass cost more than the copy
    // it saves, and the pages no walk reached stay out of the resident size.
    uint32_t walk_map_pages = 0;  // the map's
    const char* mapped = nullptr;
    std::size_t mapped_bytes = 0;
    uint32_t mapped_pages = 0;
    uint32_t verified_instructions = 0;
    uint32_t walk_verified_instructions = 0;
    TaskRecordParser parser;
    std::vector<char> buf;
    bool failed = false;
    std::size_t reads_left = SIZE_MAX;  // before an injected failure
    std::size_t expected = 0;           // tasks in the last pass

    // One run of the kernel's iterator onto `out`, its first chunk only when `probe`.
    bool run_iterator(bool probe, std::vector<KernelTask>& out);
    // One walk onto `out`; false when it failed, and `whole` false when its map had no room for
    // every task (the iterator then reads the pass).
    bool run_walk(std::vector<KernelTask>& out, bool& whole);
    // Runs the walk and reads what it says it wrote, `state`; false when it failed.
    bool walk(gravlen_walk_state& state);
    // The map's first `pages` pages at least, mapped; null when they cannot be.
    const char* map_pages(uint32_t pages);
    void unmap() {
        if (mapped) ::munmap(const_cast<char*>(mapped), mapped_bytes);
        mapped = nullptr;
        mapped_pages = 0;
    }
    void drop_walk() {
        unmap();
        walk_link.reset();
        walk_pages.reset();
    }
    ~Impl() { unmap(); }
};

const char* KernelTaskPass::Impl::map_pages(uint32_t pages) {
    if (mapped && pages <= mapped_pages) return mapped;
    unmap();
    // Room to grow by a quarter before the mapping is made again; pages are 4 KiB in the map
    // whatever the machine's page size, so the length is rounded up to the machine's.
    const uint32_t want = std::min(walk_map_pages, pages + pages / 4 + 16);
    if (want < pages) return nullptr;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t bytes = (std::size_t{want} * GRAVLEN_WALK_PAGE_BYTES + page - 1) / page * page;
    void* at = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, walk_pages.get(), 0);
    if (at == MAP_FAILED) return nullptr;
    mapped = static_cast<const char*>(at);
    mapped_bytes = bytes;
    mapped_pages = want;
    return mapped;
}

bool KernelTaskPass::Impl::walk(gravlen_walk_state& state) {
    if (walk_map_pages == 0) {
        bpf_map_info info{};
        uint32_t size = sizeof info;
        if (bpf_obj_get_info_by_fd(walk_pages.get(), &info, &size) != 0 || info.value_size != GRAVLEN_WALK_PAGE_BYTES ||
            info.max_entries < 2)
            return false;
        walk_map_pages = info.max_entries;
    }
    {
        // The program runs while the read lasts, and writes nothing to it.
        base::UniqueFd fd(bpf_iter_create(walk_link.get()));
        if (!fd.valid()) return false;
        char none[8];
        ssize_t n;
        do {
            n = ::read(fd.get(), none, sizeof none);
        } while (n < 0 && errno == EINTR);
        if (n != 0) return false;
    }
    const char* first = map_pages(1);
    if (!first) return false;
    std::memcpy(&state, first, sizeof state);
    if (state.pages >= walk_map_pages) return false;
    return state.overflow || (state.tasks > 0 && state.pages > 0);
}

bool KernelTaskPass::Impl::run_walk(std::vector<KernelTask>& out, bool& whole) {
    whole = false;
    if (expected == 0) expected = machine_tasks();
    parser.begin(out, expected);
    gravlen_walk_state state;
    if (!walk(state)) return false;
    if (state.overflow) return true;
    // Page 0 is the walk's state; the records are on pages 1 to `pages`.
    const char* pages = map_pages(state.pages + 1);
    if (!pages) return false;
    for (uint32_t i = 1; i <= state.pages; ++i) {
        const char* page = pages + std::size_t{i} * GRAVLEN_WALK_PAGE_BYTES;
        uint32_t used;
        std::memcpy(&used, page + offsetof(gravlen_walk_page, used), sizeof used);
        if (used > GRAVLEN_WALK_DATA_BYTES) return false;
        const std::string_view records(page + offsetof(gravlen_walk_page, data), used);
        if (parser.take(records, out) != records.size()) return false;  // a record cut short
    }
    if (out.size() != state.tasks) return false;
    parser.finish(out);
    expected = out.size();
    whole = true;
    return true;
}

bool KernelTaskPass::Impl::run_iterator(bool probe, std::vector<KernelTask>& out) {
    if (!probe && expected == 0) expected = machine_tasks();
    parser.begin(out, probe ? 0 : expected);
    base::UniqueFd fd(bpf_iter_create(link.get()));
    if (!fd.valid()) return false;
    if (buf.size() < READ_CHUNK * 2) buf.resize(READ_CHUNK * 2);
    std::size_t have = 0;
    for (;;) {
        const int64_t before = monotonic_now();
        ssize_t n = ::read(fd.get(), buf.data() + have, buf.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
        // The kernel reads the tasks of one chunk while the call lasts.
        const int64_t read_at = before + (monotonic_now() - before) / 2;
        std::size_t used = parser.take({buf.data(), have}, out, read_at);
        std::memmove(buf.data(), buf.data() + used, have - used);
        have -= used;
        if (probe) return true;
        if (buf.size() - have < READ_CHUNK) buf.resize(have + READ_CHUNK);
    }
    if (have != 0) return false;  // a record cut short
    parser.finish(out);
    expected = out.size();
    return true;
}

KernelTaskPass::KernelTaskPass(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
KernelTaskPass::~KernelTaskPass() = default;

bool KernelTaskPass::built() { return true; }

// libbpf takes more stack to load (about 30 KiB) than a small limit leaves the main thread, on
// which gravlen runs under ulimit -s 16: the loading has a thread of its own, and the child that
// does it starts from that thread's stack.
struct KernelTaskPass::Loading::State {
    pthread_t thread{};
    bool running = false;
    uint32_t walk_pages = 0;
    std::unique_ptr<KernelTaskPass> pass;

    static void* run(void* self) {
        try {
            auto* state = static_cast<State*>(self);
            state->pass = open_here(state->walk_pages);
        } catch (...) {
            // Out of memory: no pass.
        }
        return nullptr;
    }
    void join() {
        if (running) ::pthread_join(thread, nullptr);
        running = false;
    }
};

KernelTaskPass::Loading KernelTaskPass::Loading::start(uint32_t walk_pages) {
    Loading loading;
    try {
        loading.state_ = std::make_unique<State>();
    } catch (...) {
        return loading;
    }
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return loading;
    ::pthread_attr_setstacksize(&attr, std::max<std::size_t>(LOAD_STACK, PTHREAD_STACK_MIN));
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    State& st = *loading.state_;
    st.walk_pages = walk_pages;
    st.running = ::pthread_create(&st.thread, &attr, State::run, &st) == 0;  // none to be had: no pass
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::pthread_attr_destroy(&attr);
    return loading;
}

KernelTaskPass::Loading::Loading(Loading&& other) noexcept = default;

KernelTaskPass::Loading& KernelTaskPass::Loading::operator=(Loading&& other) noexcept {
    if (this != &other) {
        if (state_) state_->join();
        state_ = std::move(other.state_);
    }
    return *this;
}

KernelTaskPass::Loading::~Loading() {
    if (state_) state_->join();
}

std::unique_ptr<KernelTaskPass> KernelTaskPass::Loading::wait() {
    if (!state_) return nullptr;
    state_->join();
    return std::move(state_->pass);
}

std::unique_ptr<KernelTaskPass> KernelTaskPass::open(uint32_t walk_pages) { return Loading::start(walk_pages).wait(); }

std::unique_ptr<KernelTaskPass> KernelTaskPass::open_here(uint32_t walk_pages) {
    if (!in_machine_namespaces()) return nullptr;
    long tck = ::sysconf(_SC_CLK_TCK);
    long page = ::sysconf(_SC_PAGESIZE);
    // /proc turns nanoseconds into ticks by one division, which needs ticks of whole nanoseconds.
    if (tck <= 0 || 1'000'000'000 % tck != 0 || page <= 0) return nullptr;
    auto impl = std::make_unique<Impl>(1'000'000'000 / static_cast<uint64_t>(tck), static_cast<uint64_t>(page));

    // libbpf's loading parses the whole of the kernel's BTF, some 11 MiB at its peak: in a child
    // process, so that gravlen's own peak resident size never holds it.
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) return nullptr;
    base::UniqueFd mine(sockets[0]);
    base::UniqueFd theirs(sockets[1]);
    const pid_t reader = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) return nullptr;  // no process to be had: /proc it is
    if (child == 0) load_and_send(theirs.get(), reader, walk_pages);
    theirs.reset();
    Loaded loaded = receive_links(mine.get());
    if (!loaded.iterator.valid()) ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (!loaded.iterator.valid()) return nullptr;
    impl->link = std::move(loaded.iterator);
    impl->walk_link = std::move(loaded.walk);
    impl->walk_pages = std::move(loaded.pages);
    impl->verified_instructions = loaded.verified;
    impl->walk_verified_instructions = loaded.walk_verified;
    // A first chunk proves that the iterator can be made and read here, a first walk the walk.
    std::vector<KernelTask> first;
    if (!impl->run_iterator(true, first) || first.empty()) return nullptr;
    gravlen_walk_state state;
    if (impl->walk_link.valid() && !impl->walk(state)) impl->drop_walk();
    return std::unique_ptr<KernelTaskPass>(new KernelTaskPass(std::move(impl)));
}

bool KernelTaskPass::read(std::vector<KernelTask>& out) {
    Impl& im = *impl_;
    bool whole = false;
    if (!im.failed && im.reads_left != 0 && im.walk_link.valid() && im.walk_on) {
        if (!im.run_walk(out, whole)) {
            im.failed = true;
        } else if (!whole) {
            // The machine outgrew the map sized at load: every later walk would be wasted before
            // the iterator's read, so the iterator reads from now on and the map is given back.
            im.drop_walk();
        }
    }
    if (im.failed || im.reads_left == 0 || (!whole && !im.run_iterator(false, out))) {
        im.failed = true;
        out.clear();
        return false;
    }
    if (im.reads_left != SIZE_MAX) --im.reads_left;
    return true;
}

uint32_t KernelTaskPass::verified_instructions() const { return impl_->verified_instructions; }

uint32_t KernelTaskPass::walk_verified_instructions() const {
    return impl_->walk_link.valid() ? impl_->walk_verified_instructions : 0;
}

bool KernelTaskPass::walks() const { return impl_->walk_link.valid() && impl_->walk_on; }

void KernelTaskPass::use_walk(bool on) { impl_->walk_on = on; }

std::size_t KernelTaskPass::descriptors() const { return impl_->walk_link.valid() ? 3 : 1; }

void KernelTaskPass::fail_after(std::size_t reads) { impl_->reads_left = reads; }

#else

struct KernelTaskPass::Impl {};

KernelTaskPass::KernelTaskPass(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
KernelTaskPass::~KernelTaskPass() = default;
bool KernelTaskPass::built() { return false; }
std::unique_ptr<KernelTaskPass> KernelTaskPass::open(uint32_t) { return nullptr; }
struct KernelTaskPass::Loading::State {};
KernelTaskPass::Loading KernelTaskPass::Loading::start(uint32_t) { return Loading(); }
KernelTaskPass::Loading::Loading(Loading&&) noexcept = default;
KernelTaskPass::Loading& KernelTaskPass::Loading::operator=(Loading&&) noexcept = default;
KernelTaskPass::Loading::~Loading() = default;
std::unique_ptr<KernelTaskPass> KernelTaskPass::Loading::wait() { return nullptr; }
bool KernelTaskPass::read(std::vector<KernelTask>& out) {
    out.clear();
    return false;
}
uint32_t KernelTaskPass::verified_instructions() const { return 0; }
uint32_t KernelTaskPass::walk_verified_instructions() const { return 0; }
bool KernelTaskPass::walks() const { return false; }
void KernelTaskPass::use_walk(bool) {}
std::size_t KernelTaskPass::descriptors() const { return 0; }
void KernelTaskPass::fail_after(std::size_t) {}

#endif

}  // namespace sys
