// statfloor: the least CPU any monitor can spend to read every task's stat record once: one
// pread per task on descriptors opened beforehand, the records thrown away unparsed.
//
//   statfloor [--processes] [--passes N]
//
// With --processes only the process records are read (what a monitor that lists no threads
// reads); by default every thread's record too. Prints the system and user CPU time of one
// pass, averaged over N passes (default 20). Compare a monitor's CPU per refresh with it: what
// lies above the floor is the monitor's own work.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

double cpu_ms(bool system) {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const timeval& t = system ? usage.ru_stime : usage.ru_utime;
    return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3;
}

bool numeric(const char* name) { return name[0] >= '0' && name[0] <= '9'; }

void open_stat(const std::string& path, std::vector<int>& fds) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) fds.push_back(fd);
}

}  // namespace

int main(int argc, char** argv) {
    bool threads = true;
    int passes = 20;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--processes") {
            threads = false;
        } else if (a == "--passes" && i + 1 < argc) {
            passes = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: statfloor [--processes] [--passes N]\n");
            return 2;
        }
    }
    if (passes < 1) passes = 1;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }

    std::vector<int> fds;
    DIR* proc = ::opendir("/proc");
    if (!proc) return 1;
    while (dirent* e = ::readdir(proc)) {
        if (!numeric(e->d_name)) continue;
        const std::string dir = std::string("/proc/") + e->d_name;
        open_stat(dir + "/stat", fds);
        if (!threads) continue;
        DIR* tasks = ::opendir((dir + "/task").c_str());
        if (!tasks) continue;
        while (dirent* t = ::readdir(tasks)) {
            if (numeric(t->d_name) && std::string_view(t->d_name) != e->d_name)
                open_stat(dir + "/task/" + t->d_name + "/stat", fds);
        }
        ::closedir(tasks);
    }
    ::closedir(proc);

    char buf[4096];
    const double sys0 = cpu_ms(true), user0 = cpu_ms(false);
    for (int p = 0; p < passes; ++p)
        for (int fd : fds) (void)!::pread(fd, buf, sizeof buf, 0);
    const double sys = (cpu_ms(true) - sys0) / passes, user = (cpu_ms(false) - user0) / passes;
    std::printf("%zu %s records: %.2f ms system + %.2f ms user per pass, %.2f us per record\n", fds.size(),
                threads ? "task" : "process", sys, user, fds.empty() ? 0.0 : (sys + user) * 1e3 / double(fds.size()));
    for (int fd : fds) ::close(fd);
    return 0;
}
