// churn: starts and ends short-lived processes and threads at a steady rate, so a monitor
// reading /proc meets tasks that vanish between (and inside) its reads.
//
//   churn [--rate N] [--seconds S] [--life-ms L] [--rss-mib M]
//
// N processes and N threads per second (default 400), for S seconds (default 30); each lives
// a random time up to L ms (default 100). With M, the generator first makes M MiB resident, which
// its threads and forked children report as theirs too, so they lead a table ordered by memory.
// Prints what it reached at the end.
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string_view>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    double rate = 400;
    double seconds = 30;
    int life_ms = 100;
    double rss_mib = 0;
};

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (i + 1 >= argc) return false;
        char* end = nullptr;
        double v = std::strtod(argv[++i], &end);
        if (end == argv[i] || *end != '\0' || v < 0) return false;
        if (a == "--rate") o.rate = v;
        else if (a == "--seconds") o.seconds = v;
        else if (a == "--life-ms") o.life_ms = static_cast<int>(v);
        else if (a == "--rss-mib") o.rss_mib = v;
        else return false;
    }
    return o.life_ms > 0;
}

// Resident memory in huge pages where the kernel allows, so a fork copies few page tables.
bool make_resident(double mib) {
    if (mib <= 0) return true;
    constexpr std::size_t HUGE = 2u << 20;
    auto bytes = (static_cast<std::size_t>(mib * (1 << 20)) + HUGE - 1) / HUGE * HUGE;
    void* p = ::mmap(nullptr, bytes + HUGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    auto* start = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(p) + HUGE - 1) / HUGE * HUGE);
    ::madvise(start, bytes, MADV_HUGEPAGE);
    std::memset(start, 1, bytes);
    return true;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Reaps every child that has ended; returns how many.
long reap() {
    long n = 0;
    while (::waitpid(-1, nullptr, WNOHANG) > 0) ++n;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr, "usage: churn [--rate N] [--seconds S] [--life-ms L] [--rss-mib M]\n");
        return 2;
    }
    if (!make_resident(o.rss_mib)) {
        std::perror("churn: mmap");
        return 1;
    }
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> life(1, o.life_ms);
    std::atomic<long> threads_live{0};
    long procs = 0, threads = 0, failed = 0, reaped = 0;

    const auto start = Clock::now();
    const auto stop = start + std::chrono::duration<double>(o.seconds);
    // Started so far should track rate x elapsed; each pass catches up in small steps.
    for (auto now = start; now < stop; now = Clock::now()) {
        double due = o.rate * std::chrono::duration<double>(now - start).count();
        while (procs < due) {
            int ms = life(rng);
            pid_t pid = ::fork();
            if (pid == 0) {
                // Some children rename themselves, as a monitor may read the name mid-change.
                if (ms % 2 == 0) ::prctl(PR_SET_NAME, "churn-child", 0, 0, 0);
                sleep_ms(ms);
                ::_exit(0);
            }
            if (pid < 0) ++failed;
            ++procs;
        }
        while (threads < due) {
            int ms = life(rng);
            try {
                ++threads_live;
                std::thread([ms, &threads_live] {
                    sleep_ms(ms);
                    --threads_live;
                }).detach();
            } catch (const std::system_error&) {
                --threads_live;
                ++failed;
            }
            ++threads;
        }
        reaped += reap();
        sleep_ms(2);
    }
    while (reaped + failed < procs) {
        reaped += reap();
        sleep_ms(5);
    }
    while (threads_live > 0) sleep_ms(5);
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("churn: %ld processes, %ld threads, %ld failed starts in %.1f s (%.0f/s each)\n", procs,
                threads, failed, took, static_cast<double>(procs) / took);
    return failed == 0 ? 0 : 1;
}
