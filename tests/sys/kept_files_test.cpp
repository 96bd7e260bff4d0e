// Descriptors kept between passes: each holds a place in the budget exactly while it is open, and
// a shortage of descriptors shrinks the budget rather than failing every read after it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "sys/kept_files.hpp"

namespace fs = std::filesystem;

namespace {

struct Dir {
    fs::path path = fs::temp_directory_path() / ("gravlen-kept-" + std::to_string(::getpid()));
    base::UniqueFd fd;
    Dir() {
        fs::create_directories(path);
        for (const char* name : {"a", "b", "c"}) std::ofstream(path / name) << name << " 1 2\n";
        fd.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    ~Dir() { fs::remove_all(path); }
};

TEST(KeptFd, HoldsAPlaceInTheBudgetWhileOpen) {
    Dir dir;
    sys::FdBudget budget;
    budget.limit = 2;
    sys::RecordReader reader;
    {
        sys::KeptFd a, b, c;
        EXPECT_EQ(reader.read(dir.fd.get(), "a", a, sys::Keep::EveryPass, budget), "a 1 2\n");
        EXPECT_EQ(reader.read(dir.fd.get(), "b", b, sys::Keep::EveryPass, budget), "b 1 2\n");
        EXPECT_EQ(reader.read(dir.fd.get(), "c", c, sys::Keep::EveryPass, budget), "c 1 2\n") << "read, but not kept: no room";
        EXPECT_TRUE(a.valid() && b.valid());
        EXPECT_FALSE(c.valid());
        EXPECT_EQ(budget.kept, 2u);
        // Moved, it is still one place; read again through it, the same record.
        sys::KeptFd moved = std::move(a);
        EXPECT_EQ(budget.kept, 2u);
        EXPECT_EQ(reader.read(dir.fd.get(), "a", moved, sys::Keep::EveryPass, budget), "a 1 2\n");
        // A smaller budget: the next read through a kept descriptor gives its place back.
        budget.limit = 1;
        EXPECT_EQ(reader.read(dir.fd.get(), "b", b, sys::Keep::EveryPass, budget), "b 1 2\n");
        EXPECT_FALSE(b.valid());
        EXPECT_EQ(budget.kept, 1u);
        b.reset();
        EXPECT_EQ(budget.kept, 1u) << "a closed one gives nothing back twice";
    }
    EXPECT_EQ(budget.kept, 0u) << "each gives its place back when it goes";
}

TEST(RecordReader, RunningOutOfDescriptorsShrinksTheBudget) {
    // In a child, whose open-file limit can be lowered without touching the test's.
    pid_t child = ::fork();
    if (child == 0) {
        Dir dir;
        sys::FdBudget budget;
        budget.limit = 1000;
        sys::RecordReader reader;
        std::vector<sys::KeptFd> kept(100);
        const char* names[] = {"a", "b", "c"};
        for (std::size_t i = 0; i < kept.size(); ++i)
            if (!reader.read(dir.fd.get(), names[i % 3], kept[i], sys::Keep::EveryPass, budget)) _exit(2);
        // Only a few more descriptors than are open now.
        rlimit low{static_cast<rlim_t>(budget.kept + 10), static_cast<rlim_t>(budget.kept + 10)};
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(3);
        std::vector<base::UniqueFd> filler;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.emplace_back(fd);
        sys::KeptFd one_more;
        if (reader.read(dir.fd.get(), "a", one_more, sys::Keep::EveryPass, budget)) _exit(4);  // EMFILE
        // The budget now leaves room for others: below what is kept by the slack.
        const std::size_t expected = budget.kept - sys::RecordReader::EMFILE_SLACK;
        _exit(budget.limit == expected ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: a read failed, 3: no setrlimit, 4: no EMFILE, 5: the budget did not shrink";
}

}  // namespace
