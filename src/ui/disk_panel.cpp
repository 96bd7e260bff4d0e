/*
 * Draws the disk box with one gauge per mount, fullest first. visible_disks picks the rows from
 * the snapshot, and the panel then sorts the resulting pointers, so the snapshot itself stays
 * untouched and in its own order.
 */
#include "ui/disk_panel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "tui/widgets.hpp"
#include "ui/format.hpp"

namespace ui {

namespace {

constexpr std::string_view HIDDEN_TYPES[] = {"devtmpfs", "overlay", "tmpfs"};
constexpr std::string_view HIDDEN_PREFIX = "/tmp";
constexpr std::size_t MOUNT_WIDTH = 12;

bool hidden_type(std::string_view fs_type) {
    return std::find(std::begin(HIDDEN_TYPES), std::end(HIDDEN_TYPES), fs_type) != std::end(HIDDEN_TYPES);
}

}  // namespace

// The result points into `disks`, which must outlive it and must not grow or shrink meanwhile.
std::vector<const metrics::DiskRow*> visible_disks(const std::vector<metrics::DiskRow>& disks, bool show_all_fs) {
    std::vector<const metrics::DiskRow*> out;
    std::unordered_set<std::string_view> taken;
    for (const auto& d : disks) {
        // The unfiltered view keeps repeated mount points too.
        if (show_all_fs) {
            out.push_back(&d);
            continue;
        }
        // Tested before the mount point is recorded, so a filtered row does not keep a later one
        // on the same path from showing.
        if (hidden_type(d.fs_type) || d.mount_point.starts_with(HIDDEN_PREFIX)) continue;
        // The first row of a mount point wins: later ones are mounts hidden beneath it.
        if (!taken.insert(d.mount_point).second) continue;
        out.push_back(&d);
    }
    return out;
}

void draw_disk_panel(tui::Buffer& buf, tui::Rect area, const app::AppState& state) {
    tui::Rect inner = tui::draw_box(buf, area, tui::Style{}, state.show_all_fs ? "Disk [all]" : "Disk [filtered]");
    if (inner.height == 0) return;

    auto disks = visible_disks(state.snapshot.disks, state.show_all_fs);
    // Stable, so mounts with equal usage keep their snapshot order from frame to frame.
    // usage_percent gives 0 for a zero total, so no NaN can upset the ordering.
    std::stable_sort(disks.begin(), disks.end(), [](const metrics::DiskRow* a, const metrics::DiskRow* b) {
        return usage_percent(a->used, a->total) > usage_percent(b->used, b->total);
    });
    if (disks.empty()) {
        tui::draw_text_line(buf, inner, "no mounts", tui::Style{});
        return;
    }

    // When the box is too short, the least full mounts are the ones left out.
    std::size_t shown = std::min<std::size_t>(disks.size(), inner.height);
    for (std::size_t i = 0; i < shown; ++i) {
        const metrics::DiskRow& d = *disks[i];
        double p = usage_percent(d.used, d.total);
        std::string label = fmt::format("{} {:4.0f}% {}/{}", truncate_text(d.mount_point, MOUNT_WIDTH), p,
                                        format_bytes(d.used), format_bytes(d.total));
        tui::Rect row{inner.x, uint16_t(inner.y + i), inner.width, 1};
        tui::draw_gauge(buf, row, gauge_percent(p), label, tui::Style{.fg = tui::Color::Magenta});
    }
}

}  // namespace ui
