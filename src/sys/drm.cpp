#include "sys/drm.hpp"

#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include "base/path.hpp"
#include "sys/file.hpp"

namespace sys {

namespace {

// Entry names of a directory in listing order; nullopt when it cannot be listed.
std::optional<std::vector<std::string>> list_dir(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return std::nullopt;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

}  // namespace

std::string drm_class_dir(const std::string& root) { return base::join_path(root, "sys/class/drm"); }

std::optional<std::string> DrmCard::vendor() const { return read_trimmed(base::join_path(device, "vendor")); }
std::optional<std::string> DrmCard::product_name() const { return read_trimmed(base::join_path(device, "product_name")); }
std::optional<std::string> DrmCard::busy_percent() const {
    return read_trimmed(base::join_path(device, "gpu_busy_percent"));
}
std::optional<std::string> DrmCard::vram_used() const { return read_trimmed(base::join_path(device, "mem_info_vram_used")); }
std::optional<std::string> DrmCard::vram_total() const {
    return read_trimmed(base::join_path(device, "mem_info_vram_total"));
}

std::vector<std::string> DrmCard::hwmon_entries() const {
    auto entries = list_dir(base::join_path(device, "hwmon"));
    return entries ? std::move(*entries) : std::vector<std::string>{};
}

std::optional<std::string> DrmCard::hwmon_temp(const std::string& entry) const {
    std::string path = base::join_path(device, "hwmon/");
    path.append(entry).append("/temp1_input");
    return read_trimmed(path);
}

std::vector<DrmCard> list_drm_cards(const std::string& drm_dir) {
    std::vector<DrmCard> cards;
    auto entries = list_dir(drm_dir);
    if (!entries) return cards;
    for (const std::string& entry : *entries) {
        // Replacing invalid UTF-8 cannot create or hide "card" or '-', so the raw bytes decide.
        if (entry.rfind("card", 0) != 0 || entry.find('-') != std::string::npos) continue;
        std::string device = base::join_path(base::join_path(drm_dir, entry), "device");
        struct stat st;
        if (::stat(device.c_str(), &st) != 0) continue;
        cards.push_back(DrmCard{std::move(device)});
    }
    return cards;
}

}  // namespace sys
