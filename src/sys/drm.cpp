/*
 * Finds graphics cards by scanning a DRM class directory and keeps just the path of each one's
 * device directory. list_drm_cards takes a directory such as drm_class_dir builds; the DrmCard
 * getters later join a file name to the stored path and read it on the spot, so a card that has
 * gone since the scan yields nullopt.
 */
#include "sys/drm.hpp"

#include <sys/stat.h>

#include "base/path.hpp"
#include "sys/file.hpp"

namespace sys {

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
    // With an entry "hwmon3", as hwmon_entries lists it, this reads
    // <device>/hwmon/hwmon3/temp1_input.
    return read_trimmed(base::join_path(base::join_path(base::join_path(device, "hwmon"), entry), "temp1_input"));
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
        // stat follows symbolic links, so an entry whose device link dangles is dropped just like
        // one without a device.
        if (::stat(device.c_str(), &st) != 0) continue;
        cards.push_back(DrmCard{std::move(device)});
    }
    return cards;
}

}  // namespace sys
