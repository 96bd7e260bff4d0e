#include <cstdio>
#include <exception>
#include <variant>

#include <fmt/format.h>

#include "cli.hpp"
#include "loop.hpp"

int main(int argc, char* argv[]) {
    CliResult parsed = parse_args(argc, argv);
    if (auto* exit = std::get_if<CliExit>(&parsed)) {
        std::FILE* out = exit->status == 0 ? stdout : stderr;
        std::fputs(exit->text.c_str(), out);
        std::fflush(out);
        return exit->status;
    }
    try {
        return run(std::get<Config>(parsed));
    } catch (const std::exception& e) {
        fmt::print(stderr, "Error: {}\n", e.what());
        return 1;
    }
}
