// Load generator for the refresh benchmarks: many processes with many mostly sleeping threads.
//
//   loadgen -p P -t T [--busy N] [--long-args]
//
// Forks P processes of T threads each (the main thread included; -t 1: single-threaded
// processes). The first N of them keep one thread busy about a fifth of the time. With --long-args every fourth process re-executes
// itself with a long argument list, so command lines are not all short. Prints
// "ready <total tasks>" once everything is up, then stays until SIGTERM or SIGINT, which take
// the whole process group down. Children also die with their parent.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t THREAD_STACK = 64 * 1024;
constexpr int LONG_ARG_COUNT = 40;
constexpr std::size_t LONG_ARG_LENGTH = 120;

struct ChildPlan {
    int threads = 1;
    bool busy = false;
    int ready_fd = -1;
};

void* sleeper(void*) {
    for (;;) ::pause();
    return nullptr;
}

void* spinner(void*) {
    using Clock = std::chrono::steady_clock;
    for (;;) {
        auto until = Clock::now() + std::chrono::milliseconds(100);
        volatile unsigned long n = 0;
        while (Clock::now() < until) n = n + 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    return nullptr;
}

[[noreturn]] void run_child(const ChildPlan& plan) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, THREAD_STACK);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    for (int i = 1; i < plan.threads; ++i) {
        pthread_t t;
        void* (*body)(void*) = (plan.busy && i == 1) ? spinner : sleeper;
        if (pthread_create(&t, &attr, body, nullptr) != 0) {
            std::fprintf(stderr, "loadgen: pthread_create failed\n");
            ::_exit(1);
        }
    }
    char byte = 'r';
    while (::write(plan.ready_fd, &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(plan.ready_fd);
    // A single-threaded busy process spins on its only thread, after saying it is up.
    if (plan.busy && plan.threads == 1) spinner(nullptr);
    for (;;) ::pause();
}

void child_setup(pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);  // the parent died before the request took hold
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
}

int usage() {
    std::fprintf(stderr, "usage: loadgen -p PROCESSES -t THREADS [--busy N] [--long-args]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Re-executed child: loadgen --child THREADS BUSY READY_FD filler...
    if (argc >= 5 && std::strcmp(argv[1], "--child") == 0) {
        ChildPlan plan{std::atoi(argv[2]), std::atoi(argv[3]) != 0, std::atoi(argv[4])};
        run_child(plan);
    }

    int processes = -1, threads = -1, busy = 0;
    bool long_args = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-p" && i + 1 < argc) processes = std::atoi(argv[++i]);
        else if (a == "-t" && i + 1 < argc) threads = std::atoi(argv[++i]);
        else if (a == "--busy" && i + 1 < argc) busy = std::atoi(argv[++i]);
        else if (a == "--long-args") long_args = true;
        else return usage();
    }
    if (processes < 1 || threads < 1 || busy < 0) return usage();

    ::setpgid(0, 0);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    ::sigprocmask(SIG_BLOCK, &stop, nullptr);

    int ready[2];
    if (::pipe(ready) != 0) {
        std::perror("loadgen: pipe");
        return 1;
    }
    const std::string filler(LONG_ARG_LENGTH, 'x');
    const pid_t self = ::getpid();
    std::vector<pid_t> children;
    for (int i = 0; i < processes; ++i) {
        pid_t pid = ::fork();
        if (pid < 0) {
            std::perror("loadgen: fork");
            ::kill(0, SIGKILL);
            return 1;
        }
        if (pid == 0) {
            ::close(ready[0]);
            child_setup(self);
            ChildPlan plan{threads, i < busy, ready[1]};
            if (long_args && i % 4 == 0) {
                std::vector<std::string> args = {"loadgen", "--child", std::to_string(threads),
                                                 plan.busy ? "1" : "0", std::to_string(ready[1])};
                for (int k = 0; k < LONG_ARG_COUNT; ++k) args.push_back("--filler-" + std::to_string(k) + "=" + filler);
                std::vector<char*> cargv;
                for (auto& s : args) cargv.push_back(s.data());
                cargv.push_back(nullptr);
                ::execv("/proc/self/exe", cargv.data());
                ::_exit(127);
            }
            run_child(plan);
        }
        children.push_back(pid);
    }
    ::close(ready[1]);
    int up = 0;
    char byte;
    while (up < processes) {
        ssize_t n = ::read(ready[0], &byte, 1);
        if (n == 1) ++up;
        else if (n == 0 || errno != EINTR) break;
    }
    if (up < processes) {
        std::fprintf(stderr, "loadgen: only %d of %d processes came up\n", up, processes);
        ::kill(0, SIGKILL);
        return 1;
    }
    std::printf("ready %lld\n", static_cast<long long>(processes) * threads);
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stop, &sig);
    // Everyone else in the group goes; this process ignores its own broadcast.
    std::signal(SIGTERM, SIG_IGN);
    ::kill(0, SIGTERM);
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
    return 0;
}
