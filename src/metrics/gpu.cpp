/*
 * Gathers GPU readings from two sources into one list: the CSV that nvidia-smi prints, and the AMD
 * cards found under the DRM class directory. probe_gpus runs the two probes in turn, so NVIDIA
 * entries come first. A figure that is missing or does not parse stays absent, while its GPU keeps
 * its entry. No state is kept between calls.
 */
#include "metrics/gpu.hpp"

#include <cstdint>
#include <utility>

#include "sys/drm.hpp"
#include "sys/nvidia_smi.hpp"
#include "sys/text.hpp"

namespace metrics {

namespace {

constexpr uint64_t MIB = 1'048'576;

std::optional<uint64_t> mib_to_bytes(std::optional<uint64_t> mib) {
    // A figure too large for bytes is no real reading: absent rather than a made-up maximum.
    if (!mib || *mib > UINT64_MAX / MIB) return std::nullopt;
    // The check above keeps the product within 64 bits; 8192 MiB gives 8589934592 bytes.
    return *mib * MIB;
}

std::optional<float> f32_of(const std::optional<std::string>& text) {
    return text ? sys::parse_opt_f32(*text) : std::nullopt;
}

std::optional<uint64_t> u64_of(const std::optional<std::string>& text) {
    return text ? sys::parse_opt_u64(*text) : std::nullopt;
}

// The first hardware monitor with a temperature that reads as a number.
std::optional<float> hwmon_temp(const sys::DrmCard& card) {
    for (const std::string& entry : card.hwmon_entries()) {
        // The reading is in thousandths of a degree: 45000 becomes 45.0. An entry without a usable
        // number is passed over for the next.
        if (auto milli = f32_of(card.hwmon_temp(entry))) return *milli / 1000.0f;
    }
    return std::nullopt;
}

}  // namespace

std::vector<GpuInfo> parse_nvidia_csv(std::string_view output) {
    std::vector<GpuInfo> gpus;
    for (auto& r : sys::parse_nvidia_smi_csv(output)) {
        gpus.push_back(GpuInfo{
            .vendor = "NVIDIA",
            .name = std::move(r.name),
            .util = r.util,
            .mem_used = mib_to_bytes(r.mem_used_mib),
            .mem_total = mib_to_bytes(r.mem_total_mib),
            .temp = r.temp,
        });
    }
    return gpus;
}

std::vector<GpuInfo> probe_amd(const std::string& drm_dir) {
    std::vector<GpuInfo> gpus;
    for (const sys::DrmCard& card : sys::list_drm_cards(drm_dir)) {
        auto vendor = card.vendor();
        // A card whose vendor cannot be read is skipped like one of another vendor.
        if (!vendor || !sys::equals_ignoring_case(*vendor, "0x1002")) continue;

        auto name = card.product_name();
        // Without a product name the vendor id text serves as the name; "AMD GPU" is left for when
        // this second read fails too.
        if (!name) name = card.vendor();
        gpus.push_back(GpuInfo{
            .vendor = "AMD",
            .name = name ? std::move(*name) : std::string("AMD GPU"),
            .util = f32_of(card.busy_percent()),
            .mem_used = u64_of(card.vram_used()),
            .mem_total = u64_of(card.vram_total()),
            .temp = hwmon_temp(card),
        });
    }
    return gpus;
}

std::vector<GpuInfo> probe_nvidia(std::chrono::milliseconds timeout) {
    auto output = sys::run_nvidia_smi(timeout);
    // No output gives an empty list, which callers cannot tell from a machine without NVIDIA GPUs.
    if (!output) return {};
    return parse_nvidia_csv(*output);
}

std::vector<GpuInfo> probe_gpus(const std::string& root) {
    std::vector<GpuInfo> gpus = probe_nvidia();
    std::vector<GpuInfo> amd = probe_amd(sys::drm_class_dir(root));
    gpus.insert(gpus.end(), std::make_move_iterator(amd.begin()), std::make_move_iterator(amd.end()));
    return gpus;
}

}  // namespace metrics
