// Every kept fuzz input, the minimized corpora and each crash ever found, run again through the
// same harnesses so that a fixed fault stays fixed.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../fuzz/harness.hpp"

namespace fs = std::filesystem;

namespace {

// A check that fails through fuzz_fail leaves the harness by this exception, so replay can report
// it and go on to the next input. It derives from std::exception, so its handler must stand before
// the general one.
struct InvariantBroken : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using Harness = void (*)(const uint8_t*, size_t);

struct Target {
    const char* name;
    Harness run;
};

// gtest finds this by argument-dependent lookup; without it a parameter would print as the raw
// bytes of its two pointers.
void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

const fs::path FUZZ_DIR = fs::path(GRAVLEN_SOURCE_DIR) / "tests" / "fuzz";

// With the error_code overload a missing directory gives an empty list, and the caller decides
// what that means. Directory order is unspecified, hence the sort.
std::vector<fs::path> inputs(const char* target, const char* kind) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(FUZZ_DIR / target / kind, ec)) {
        if (e.is_regular_file() && e.path().filename().string()[0] != '.') files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

void replay(const Target& t, const std::vector<fs::path>& files) {
    for (const auto& path : files) {
        std::ifstream f(path, std::ios::binary);
        // A fatal assertion returns from this function, so a file that will not open also ends the
        // replay of those after it.
        ASSERT_TRUE(f) << path;
        std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        try {
            t.run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        } catch (const InvariantBroken& e) {
            ADD_FAILURE() << path.filename() << ": " << e.what();
        } catch (const std::exception& e) {
            // Reading outside input never throws.
            ADD_FAILURE() << path.filename() << ": threw " << e.what();
        }
    }
}

class Replay : public testing::TestWithParam<Target> {};

TEST_P(Replay, Corpus) {
    auto files = inputs(GetParam().name, "corpus");
    // An empty list would pass without checking anything: a moved directory must show.
    ASSERT_FALSE(files.empty()) << "no corpus under " << FUZZ_DIR / GetParam().name;
    replay(GetParam(), files);
}

TEST_P(Replay, Crashes) {
    auto files = inputs(GetParam().name, "crashes");
    // Having no crash input is a normal state, so it shows as skipped, not failed.
    if (files.empty()) GTEST_SKIP() << "no crash input kept in tests/fuzz/" << GetParam().name << "/crashes";
    replay(GetParam(), files);
}

// Each name serves as the directory under FUZZ_DIR and as the test's suffix, as in
// Fuzz/Replay.Corpus/utf8, so it must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fuzz, Replay,
                         testing::Values(Target{"utf8", fuzz_utf8}, Target{"keys", fuzz_keys},
                                         Target{"nvidia_csv", fuzz_nvidia_csv},
                                         Target{"proc_stat", fuzz_proc_stat}, Target{"mounts", fuzz_mounts},
                                         Target{"passwd", fuzz_passwd}, Target{"net_dev", fuzz_net_dev}),
                         [](const testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });

}  // namespace

// Outside the unnamed namespace, so that other translation units can link to it.
[[noreturn]] void fuzz_fail(const char* what, const char* file, int line) {
    throw InvariantBroken(std::string(fs::path(file).filename()) + ":" + std::to_string(line) + ": " + what);
}
