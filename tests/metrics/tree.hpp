/*
 * Gives a test a directory of its own, writes and removes files in it by relative path, and
 * deletes it along with the object.
 */
#pragma once
// A throw-away directory tree for cases whose files change between two reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

class TempTree {
public:
    TempTree() {
        std::string templ = (std::filesystem::temp_directory_path() / "gravlen-netgpu-XXXXXX").string();
        // mkdtemp fills in the X's in place, so the root is stored only after this call.
        if (::mkdtemp(templ.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        root_ = templ;
    }
    ~TempTree() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    // A copy would delete the tree while the other object still used it.
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::string& root() const { return root_; }
    std::string path(const std::string& rel) const { return root_ + "/" + rel; }

    void write(const std::string& rel, const std::string& content) const {
        std::filesystem::path p = path(rel);
        std::filesystem::create_directories(p.parent_path());
        // The temporary stream closes with this statement, so the next read sees the new content.
        std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    }
    void remove(const std::string& rel) const { std::filesystem::remove_all(path(rel)); }

private:
    std::string root_;
};
