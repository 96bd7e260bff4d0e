#pragma once
// The kernel's DRM class directory in sysfs: the graphics cards and what their drivers report.
#include <optional>
#include <string>
#include <vector>

namespace sys {

std::string drm_class_dir(const std::string& root = "/");

// One card, through its device directory. Every reading is a fresh read of one file, trimmed
// (`read_trimmed`); nullopt when the file cannot be read.
struct DrmCard {
    std::string device;  // <drm dir>/cardN/device

    std::optional<std::string> vendor() const;  // the PCI vendor id, "0x1002" for AMD
    std::optional<std::string> product_name() const;
    std::optional<std::string> busy_percent() const;
    std::optional<std::string> vram_used() const;   // bytes
    std::optional<std::string> vram_total() const;  // bytes
    // The entries of the device's hwmon directory in listing order, none when it cannot be
    // listed; each one's temp1_input, in millidegrees Celsius, is read only when asked for.
    std::vector<std::string> hwmon_entries() const;
    std::optional<std::string> hwmon_temp(const std::string& entry) const;
};

// The cards (card0, card1, but no connector such as card0-DP-1 and no render node) whose device
// directory exists, in listing order; none when `drm_dir` cannot be listed.
std::vector<DrmCard> list_drm_cards(const std::string& drm_dir);

}  // namespace sys
