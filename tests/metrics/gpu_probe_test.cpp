/*
 * Runs the GPU probes against fake tools and a fixture tree, so no graphics card is needed.
 * ScopedPath decides which executable probe_nvidia finds, and each directory of fake tools stands
 * for one way the tool can behave: a normal run, failure, flooding, hanging. Beside the parsed
 * entries, the process tests check that no child is left behind, and the two hardest ones that no
 * descriptor is. probe_amd reads a directory tree and starts from a path argument, and probe_gpus
 * joins both sources.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>

#include "gpu_print.hpp"
#include "metrics/gpu.hpp"
#include "tree.hpp"

using namespace metrics;

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;

namespace {

constexpr uint64_t MIB = 1'048'576;
// Each subdirectory holds its own nvidia-smi, so putting one on the search path selects a
// behaviour.
const std::string TOOLS = std::string(GRAVLEN_SOURCE_DIR) + "/tests/metrics/fake-tools/";
const std::string DRM_ROOT = std::string(GRAVLEN_FIXTURES) + "/drm-amd";

// What the sample line "Model X, 45, 2048, 8192, 60" comes to, with memory in bytes.
const GpuInfo MODEL_X{"NVIDIA", "Model X", 45.0f, 2048 * MIB, 8192 * MIB, 60.0f};
const GpuInfo RADEON{"AMD", "Radeon RX 7600", 37.0f, 1073741824, 8589934592, 45.0f};
// The vendor id is matched whatever the case of its 0x prefix, and a card with no readings is
// still listed.
const GpuInfo UPPER_VENDOR{"AMD", "0X1002", std::nullopt, std::nullopt, std::nullopt, std::nullopt};

// Puts one fake tool directory in front of the search path for the scope.
class ScopedPath {
public:
    // With keep_rest false, dir is the whole search path, so a tool installed on the machine
    // cannot be found instead. PATH belongs to the whole process, and scopes must end in reverse
    // order of their start for the right value to come back.
    explicit ScopedPath(const std::string& dir, bool keep_rest = true) {
        const char* old = std::getenv("PATH");
        had_ = old != nullptr;
        // Copied before setenv, which may invalidate the pointer that getenv returned.
        if (had_) old_ = old;
        std::string path = dir;
        if (keep_rest && had_) path += ":" + old_;
        ::setenv("PATH", path.c_str(), 1);
    }
    ~ScopedPath() {
        // An unset PATH is put back as unset and not as an empty string, which would mean
        // something else to a search.
        if (had_) ::setenv("PATH", old_.c_str(), 1);
        else ::unsetenv("PATH");
    }
    ScopedPath(const ScopedPath&) = delete;
    ScopedPath& operator=(const ScopedPath&) = delete;

private:
    bool had_ = false;
    std::string old_;
};

// The iterator's own descriptor is counted too, but equally in both calls, so comparing a count
// before with one after holds.
std::size_t open_fd_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// waitpid returns 0 while a child still runs and a pid for one that has ended but was not reaped.
// Only -1 with ECHILD means there are none, so a forgotten zombie fails here.
void expect_no_child_left() {
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace

TEST(ProbeNvidia, ParsesWhatTheToolPrints) {
    ScopedPath path(TOOLS + "sample");
    EXPECT_THAT(probe_nvidia(), ElementsAre(MODEL_X, GpuInfo{"NVIDIA", "Model Y", 7.0f, MIB, 2 * MIB, std::nullopt},
                                            GpuInfo{"NVIDIA", "Big", std::nullopt, 10 * MIB, 20 * MIB, 30.0f}));
    expect_no_child_left();
}

// The fake tool writes its arguments, one to a line, to the file named in the environment
// variable, which the child inherits. Comparing whole lines shows that each option arrived as a
// single argument, not split by a shell.
TEST(ProbeNvidia, PassesExactlyTheTwoQueryArguments) {
    TempTree t;
    ScopedPath path(TOOLS + "args");
    ::setenv("GRAVLEN_FAKE_ARGS_OUT", t.path("args").c_str(), 1);
    EXPECT_THAT(probe_nvidia(), ElementsAre(MODEL_X));
    ::unsetenv("GRAVLEN_FAKE_ARGS_OUT");
    std::ifstream in(t.path("args"));
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) args.push_back(line);
    EXPECT_THAT(args, ElementsAre("--query-gpu=name,utilization.gpu,memory.used,memory.total,temperature.gpu",
                                  "--format=csv,noheader,nounits"));
}

TEST(ProbeNvidia, NoEntriesUnlessTheToolRunsAndSucceeds) {
    TempTree nowhere;  // a search path without the tool
    for (const std::string& dir : {TOOLS + "fail-exit", TOOLS + "fail-signal", TOOLS + "empty", nowhere.root()}) {
        // Only the case without a tool drops the rest of the path; otherwise a real tool further
        // along could answer.
        ScopedPath path(dir, /*keep_rest=*/dir != nowhere.root());
        EXPECT_THAT(probe_nvidia(), IsEmpty()) << dir;
        expect_no_child_left();
    }
}

TEST(ProbeNvidia, SearchesThePathPastEntriesThatCannotRunTheTool) {
    // A directory named like the tool and a file without execute permission come first on the
    // path; the search goes on to the real one, as the shell's would.
    TempTree t;
    std::filesystem::create_directories(t.path("dir/nvidia-smi"));
    std::filesystem::create_directories(t.path("noexec"));
    std::filesystem::copy_file(TOOLS + "sample/nvidia-smi", t.path("noexec/nvidia-smi"));
    // With no execute bit set for anyone, even root is refused, so the case holds whoever runs the
    // tests.
    std::filesystem::permissions(t.path("noexec/nvidia-smi"), std::filesystem::perms::owner_read);
    const std::string dirs = t.path("dir") + ":" + t.path("noexec") + ":" + TOOLS + "sample";
    ScopedPath path(dirs, /*keep_rest=*/false);
    EXPECT_THAT(probe_nvidia(), SizeIs(3));
    expect_no_child_left();
}

// A pipe holds a limited amount, and a writer blocks once it is full. If standard error were a
// pipe nobody read, the tool would never reach its exit.
TEST(ProbeNvidia, DrainsStandardErrorSoAChattyToolFinishes) {
    ScopedPath path(TOOLS + "chatty-stderr");
    EXPECT_THAT(probe_nvidia(), ElementsAre(MODEL_X));
}

TEST(ProbeNvidia, CapsStandardOutputAndKeepsOnlyWholeLines) {
    ScopedPath path(TOOLS + "flood-stdout");
    auto gpus = probe_nvidia();
    // Three megabytes of lines: the capture stops near one, and no cut-off line slips in.
    EXPECT_GT(gpus.size(), 50'000u);
    EXPECT_LT(gpus.size(), 60'000u);
    // A line cut after its last comma would still have five fields but no temperature, which this
    // comparison would catch.
    EXPECT_THAT(gpus, Each(GpuInfo{"NVIDIA", "Model Y", 1.0f, MIB, MIB, 1.0f}));
}

// The helper inherits the write end of the pipe, so end of file does not come when the tool exits;
// the probe has to go by the exit itself. Being forked twice, the helper is no child of this
// process and expect_no_child_left does not see it.
TEST(ProbeNvidia, TakesTheOutputOnceTheToolExitsThoughAHelperHoldsThePipe) {
    ScopedPath path(TOOLS + "double-fork");
    std::size_t fds_before = open_fd_count();
    EXPECT_THAT(probe_nvidia(), ElementsAre(MODEL_X));
    expect_no_child_left();
    EXPECT_EQ(open_fd_count(), fds_before);
}

TEST(ProbeNvidia, ATimedOutToolIsKilledAndReapedWithNothingLeaked) {
    ScopedPath path(TOOLS + "hang");
    std::size_t fds_before = open_fd_count();
    // The short limit keeps the test quick; output of a tool that had to be stopped gives no
    // entries.
    EXPECT_THAT(probe_nvidia(std::chrono::milliseconds(300)), IsEmpty());
    expect_no_child_left();
    EXPECT_EQ(open_fd_count(), fds_before);
}

TEST(ProbeAmd, ReadsAmdCardsOnlyWithTheirFallbacks) {
    // card1 is another vendor, card3 has no device, card0-DP-1 and renderD128 are not cards;
    // card0's first hwmon has no temp1_input and its second does not parse.
    EXPECT_THAT(probe_amd(DRM_ROOT + "/sys/class/drm"), UnorderedElementsAre(RADEON, UPPER_VENDOR));
    // A trailing slash must not change what is found, and a missing directory counts as no cards,
    // not as an error.
    EXPECT_THAT(probe_amd(DRM_ROOT + "/sys/class/drm/"), SizeIs(2));
    EXPECT_THAT(probe_amd(DRM_ROOT + "/nonexistent"), IsEmpty());
}

TEST(ProbeGpus, NvidiaFirstThenAmdUnderTheRoot) {
    // This fake prints a single entry, which leaves exactly two places for the cards from the
    // tree.
    ScopedPath path(TOOLS + "args");
    TempTree t;
    ::setenv("GRAVLEN_FAKE_ARGS_OUT", t.path("args").c_str(), 1);
    for (const std::string& root : {DRM_ROOT, DRM_ROOT + "/"}) {
        auto gpus = probe_gpus(root);
        ASSERT_THAT(gpus, SizeIs(3)) << root;
        EXPECT_EQ(gpus[0], MODEL_X);
        // The tool's entry has a fixed first place, but the cards come in directory order, which
        // is unspecified.
        EXPECT_THAT(std::vector<GpuInfo>(gpus.begin() + 1, gpus.end()), UnorderedElementsAre(RADEON, UPPER_VENDOR));
    }
    ::unsetenv("GRAVLEN_FAKE_ARGS_OUT");
}

TEST(ProbeGpus, EmptyWithNeitherSource) {
    TempTree nowhere;
    // The same empty directory serves as search path and as root, so neither the machine's tool
    // nor its own cards can show up.
    ScopedPath path(nowhere.root(), /*keep_rest=*/false);
    EXPECT_THAT(probe_gpus(nowhere.root()), IsEmpty());
}
