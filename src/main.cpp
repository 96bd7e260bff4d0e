#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <variant>

#include <fmt/format.h>
#include <malloc.h>

#include "cli.hpp"
#include "loop.hpp"

int main(int argc, char* argv[]) {
    app::CliResult parsed = app::parse_args(argc, argv);
    if (auto* exit = std::get_if<app::CliExit>(&parsed)) {
        std::FILE* out = exit->status == 0 ? stdout : stderr;
        // Help that never arrived (closed or full output) must not look like success.
        if ((std::fputs(exit->text.c_str(), out) < 0 || std::fflush(out) != 0) && exit->status == 0) {
            fmt::print(stderr, "Error: failed to write the help: {}\n", std::strerror(errno));
            return 1;
        }
        return exit->status;
    }
    // One malloc arena: the start-up passes read /proc on worker threads, and each thread's own
    // arena would keep its freed memory resident for the whole run (peak RSS: bench/results).
    ::mallopt(M_ARENA_MAX, 1);
    try {
        return app::run(std::get<app::Config>(parsed));
    } catch (const std::bad_alloc&) {
        fmt::print(stderr, "Error: out of memory\n");
        return 1;
    } catch (const std::exception& e) {
        fmt::print(stderr, "Error: {}\n", e.what());
        return 1;
    }
}
