#pragma once
// A scratch directory for the harnesses that must go through a reader taking a root directory.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <stdlib.h>

class TempRoot {
public:
    // Memory-backed where the machine has it: a tree is made and removed for every input.
    TempRoot() {
        for (const char* base : {"/dev/shm", "/tmp"}) {
            std::string tmpl = std::string(base) + "/gravlen-fuzz-XXXXXX";
            if (::mkdtemp(tmpl.data())) {
                path_ = tmpl;
                return;
            }
        }
    }
    ~TempRoot() {
        std::error_code ec;
        if (path_) std::filesystem::remove_all(*path_, ec);
    }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    explicit operator bool() const { return path_.has_value(); }
    const std::filesystem::path& path() const { return *path_; }

    void write(const std::filesystem::path& rel, std::string_view bytes) const {
        auto full = *path_ / rel;
        std::error_code ec;
        std::filesystem::create_directories(full.parent_path(), ec);
        std::ofstream(full, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
    }

private:
    std::optional<std::filesystem::path> path_;
};
