#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <variant>

#include <fmt/format.h>

#include "cli.hpp"
#include "loop.hpp"

int main(int argc, char* argv[]) {
    CliResult parsed = parse_args(argc, argv);
    if (auto* exit = std::get_if<CliExit>(&parsed)) {
        std::FILE* out = exit->status == 0 ? stdout : stderr;
        // Help that never arrived (closed or full output) must not look like success.
        if ((std::fputs(exit->text.c_str(), out) < 0 || std::fflush(out) != 0) && exit->status == 0) {
            fmt::print(stderr, "Error: failed to write the help: {}\n", std::strerror(errno));
            return 1;
        }
        return exit->status;
    }
    try {
        return run(std::get<Config>(parsed));
    } catch (const std::exception& e) {
        fmt::print(stderr, "Error: {}\n", e.what());
        return 1;
    }
}
