#include "sys/kernel_tasks.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <utility>

#include <climits>
#include <csignal>
#include <poll.h>
#include <pthread.h>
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

// The message that carries the link: the verifier's count, and room for one descriptor.
struct LinkMessage {
    explicit LinkMessage(uint32_t& verified) : iov{&verified, sizeof verified} {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    LinkMessage(const LinkMessage&) = delete;  // msg points into it
    LinkMessage& operator=(const LinkMessage&) = delete;

    iovec iov;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
    msghdr msg{};
};

// The link's descriptor and the verifier's count, from the loading child to the reader.
bool send_link(int sock, int link_fd, uint32_t verified) {
    LinkMessage m(verified);
    msghdr& msg = m.msg;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &link_fd, sizeof link_fd);
    return ::sendmsg(sock, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof verified);
}

base::UniqueFd receive_link(int sock, uint32_t& verified) {
    pollfd p{sock, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, LOAD_TIMEOUT_MS);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return {};
    LinkMessage m(verified);
    msghdr& msg = m.msg;
    ssize_t n;
    do {
        n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (n != static_cast<ssize_t>(sizeof verified) || !c || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS ||
        c->cmsg_len != CMSG_LEN(sizeof(int))) {
        return {};
    }
    int fd;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return base::UniqueFd(fd);
}

// The loading child: the program loaded, verified and attached, and the link's descriptor sent
// back; the link, and with it the program, lives on in the kernel while the reader holds it.
[[noreturn]] void load_and_send(int sock) {
    // libbpf reports every failure on standard error, which is the screen here.
    libbpf_set_print(silent_print);
    task_iter* skel = task_iter__open();
    if (!skel || task_iter__load(skel) != 0) ::_exit(1);
    bpf_link* link = bpf_program__attach_iter(skel->progs.dump_tasks, nullptr);
    if (!link) ::_exit(1);
    bpf_prog_info info{};
    uint32_t size = sizeof info;
    if (bpf_obj_get_info_by_fd(bpf_program__fd(skel->progs.dump_tasks), &info, &size) != 0) info.verified_insns = 0;
    ::_exit(send_link(sock, bpf_link__fd(link), info.verified_insns) ? 0 : 1);
}

}  // namespace

struct KernelTaskPass::Impl {
    Impl(uint64_t ns_per_tick, uint64_t page_size) : parser(ns_per_tick, page_size) {}

    // The link alone keeps the program in the kernel: one descriptor held for the run.
    base::UniqueFd link;
    uint32_t verified_instructions = 0;
    TaskRecordParser parser;
    std::vector<char> buf;
    bool failed = false;
    std::size_t reads_left = SIZE_MAX;  // before an injected failure
    std::size_t expected = 0;           // tasks in the last pass

    // One run of the kernel's iterator onto `out`, its first chunk only when `probe`.
    bool run_iterator(bool probe, std::vector<KernelTask>& out);
};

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
    std::unique_ptr<KernelTaskPass> pass;

    static void* run(void* self) {
        try {
            static_cast<State*>(self)->pass = open_here();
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

KernelTaskPass::Loading KernelTaskPass::Loading::start() {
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

std::unique_ptr<KernelTaskPass> KernelTaskPass::open() { return Loading::start().wait(); }

std::unique_ptr<KernelTaskPass> KernelTaskPass::open_here() {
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
    const pid_t child = ::fork();
    if (child < 0) return nullptr;  // no process to be had: /proc it is
    if (child == 0) load_and_send(theirs.get());
    theirs.reset();
    impl->link = receive_link(mine.get(), impl->verified_instructions);
    if (!impl->link.valid()) ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (!impl->link.valid()) return nullptr;
    // A first chunk proves that the iterator can be made and read here.
    std::vector<KernelTask> first;
    if (!impl->run_iterator(true, first) || first.empty()) return nullptr;
    return std::unique_ptr<KernelTaskPass>(new KernelTaskPass(std::move(impl)));
}

bool KernelTaskPass::read(std::vector<KernelTask>& out) {
    Impl& im = *impl_;
    if (im.failed || im.reads_left == 0 || !im.run_iterator(false, out)) {
        im.failed = true;
        out.clear();
        return false;
    }
    if (im.reads_left != SIZE_MAX) --im.reads_left;
    return true;
}

uint32_t KernelTaskPass::verified_instructions() const { return impl_->verified_instructions; }

std::size_t KernelTaskPass::descriptors() const { return 1; }

void KernelTaskPass::fail_after(std::size_t reads) { impl_->reads_left = reads; }

#else

struct KernelTaskPass::Impl {};

KernelTaskPass::KernelTaskPass(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
KernelTaskPass::~KernelTaskPass() = default;
bool KernelTaskPass::built() { return false; }
std::unique_ptr<KernelTaskPass> KernelTaskPass::open() { return nullptr; }
struct KernelTaskPass::Loading::State {};
KernelTaskPass::Loading KernelTaskPass::Loading::start() { return Loading(); }
KernelTaskPass::Loading::Loading(Loading&&) noexcept = default;
KernelTaskPass::Loading& KernelTaskPass::Loading::operator=(Loading&&) noexcept = default;
KernelTaskPass::Loading::~Loading() = default;
std::unique_ptr<KernelTaskPass> KernelTaskPass::Loading::wait() { return nullptr; }
bool KernelTaskPass::read(std::vector<KernelTask>& out) {
    out.clear();
    return false;
}
uint32_t KernelTaskPass::verified_instructions() const { return 0; }
std::size_t KernelTaskPass::descriptors() const { return 0; }
void KernelTaskPass::fail_after(std::size_t) {}

#endif

}  // namespace sys
