/*
 * Turns the command line into a Config, or into a CliExit holding the text and status to end with.
 * parse_args lets getopt_long split the arguments, but checks long names, repeats and the value's
 * range itself and words the errors through error(). It prints nothing and leaves output to the
 * caller. The scan uses getopt's global variables, so two threads must not run it at once.
 */
#include "cli.hpp"

#include <getopt.h>

#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/number.hpp"

namespace app {

namespace {

constexpr std::string_view ABOUT = "A lightweight TUI resource monitor";
constexpr std::string_view INTERVAL_ARG = "--interval-ms <INTERVAL_MS>";
constexpr std::string_view DEFAULT_NAME = "gravlen";

std::string_view program_name(int argc, char* argv[]) {
    if (argc < 1 || argv[0] == nullptr) return DEFAULT_NAME;
    std::string_view path = argv[0];
    if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
    return path.empty() ? DEFAULT_NAME : path;
}

// The usage line goes with arguments that do not belong on the command line; a missing or invalid
// value for a known option gets only the message and the hint.
CliExit error(std::string_view message, std::string_view program, bool with_usage = false) {
    std::string text = fmt::format("error: {}\n\n", message);
    if (with_usage) text += fmt::format("Usage: {} [OPTIONS]\n\n", program);
    text += "For more information, try '--help'.\n";
    return CliExit{std::move(text), 2};
}

// Decimal digits only: no sign, no blanks, no base prefix.
std::variant<uint64_t, std::string> parse_u64(std::string_view text) {
    // The digit loop below would pass an empty text, so it needs its own answer first.
    if (text.empty()) return std::string("cannot parse a number from an empty value");
    for (char c : text)
        if (c < '0' || c > '9') return std::string("invalid digit found in the value");
    // Digits only, so the one way left to fail is a value too large.
    std::optional<uint64_t> value = base::parse_u64(text);
    if (!value) return std::string("number too large for a 64-bit unsigned integer");
    return *value;
}

// getopt_long takes unique prefixes ("--int"); only the full declared names are accepted here.
bool is_declared_long_name(std::string_view arg) {
    if (!arg.starts_with("--") || arg == "--") return true;  // a short option or the end marker
    const std::string_view name = arg.substr(2).substr(0, arg.substr(2).find('='));
    return name == "interval-ms" || name == "help";
}

}  // namespace

std::string help_text(std::string_view program) {
    return fmt::format(
        "{}\n"
        "\n"
        "Usage: {} [OPTIONS]\n"
        "\n"
        "Options:\n"
        "  -i, --interval-ms <INTERVAL_MS>  Polling interval in milliseconds [default: {}]\n"
        "  -h, --help                       Print help\n",
        ABOUT, program, INTERVAL_MS_DEFAULT);
}

CliResult parse_args(int argc, char* argv[]) {
    const std::string_view program = program_name(argc, argv);
    static const option LONG_OPTIONS[] = {
        {"interval-ms", required_argument, nullptr, 'i'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };

    Config config;
    bool interval_seen = false;
    optind = 0;  // full re-initialisation of getopt's scan
    opterr = 0;  // every message is ours
    for (;;) {
        // The call below moves optind on, so the element it is about to read is noted first. For
        // "--interval-ms 500" `start` is 1 while optind ends at 3, and argv[start] is still the
        // option.
        const int start = optind == 0 ? 1 : optind;
        // '+': stop at the first non-option instead of reordering; ':': report a missing value apart.
        const int opt = getopt_long(argc, argv, "+:i:h", LONG_OPTIONS, nullptr);
        if (opt == -1) break;
        const std::string_view arg = start < argc ? argv[start] : "";
        // This comes before the switch, so an abbreviation is refused even where getopt matched
        // it: "--int=500" is reported as '--int'.
        if (!is_declared_long_name(arg)) {
            std::string_view shown = arg.substr(0, arg.find('='));
            return error(fmt::format("unexpected argument '{}' found", shown), program, true);
        }
        switch (opt) {
        // Help ends the scan at once: arguments after it are not checked, but an error before it
        // is reported instead.
        case 'h':
            return CliExit{help_text(program), 0};
        case 'i': {
            // A repeat is refused before its value is looked at, even when both values are the
            // same.
            if (interval_seen)
                return error(fmt::format("the argument '{}' cannot be used multiple times", INTERVAL_ARG), program,
                             true);
            interval_seen = true;
            const std::string_view value = optarg ? optarg : "";
            auto parsed = parse_u64(value);
            if (auto* reason = std::get_if<std::string>(&parsed))
                return error(fmt::format("invalid value '{}' for '{}': {}", value, INTERVAL_ARG, *reason), program);
            const uint64_t ms = std::get<uint64_t>(parsed);
            // Both bounds are themselves allowed.
            if (ms < INTERVAL_MS_MIN || ms > INTERVAL_MS_MAX)
                return error(fmt::format("invalid value '{}' for '{}': {} is not in {}..={}", value, INTERVAL_ARG, ms,
                                         INTERVAL_MS_MIN, INTERVAL_MS_MAX),
                             program);
            config.interval_ms = ms;
            break;
        }
        // Only the interval option takes a value, so the message can name it without asking getopt
        // which option it was.
        case ':':
            return error(fmt::format("a value is required for '{}' but none was supplied", INTERVAL_ARG), program);
        default: {
            // An undeclared option, or a value given to --help.
            std::string shown = optopt != 0 ? fmt::format("-{}", static_cast<char>(optopt))
                                            : std::string(arg.substr(0, arg.find('=')));
            // For a value given to --help, optopt holds 'h' and the text would read '-h'. The
            // argument is shown as typed instead, for example '--help=yes'.
            if (optopt == 'h' && arg.starts_with("--help=")) shown = std::string(arg);
            return error(fmt::format("unexpected argument '{}' found", shown), program, true);
        }
        }
    }
    // The scan stops at the first non-option or after "--", so whatever remains is an error: a
    // lone "500" leaves optind at 1 and is named here.
    if (optind < argc) return error(fmt::format("unexpected argument '{}' found", argv[optind]), program, true);
    return config;
}

}  // namespace app
