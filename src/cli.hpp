#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "state/interval.hpp"

namespace app {

struct Config {
    uint64_t interval_ms = INTERVAL_MS_DEFAULT;
    friend bool operator==(const Config&, const Config&) = default;
};

// The command line ends the process here: help (status 0, text for standard output) or an
// error (status 2, text for standard error). The text ends with a newline.
struct CliExit {
    std::string text;
    int status = 0;
};

using CliResult = std::variant<Config, CliExit>;

// Pure apart from getopt's own cursor, which it resets: safe to call repeatedly.
CliResult parse_args(int argc, char* argv[]);
std::string help_text(std::string_view program);

}  // namespace app
