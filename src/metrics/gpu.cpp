#include "metrics/gpu.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "base/line.hpp"
#include "base/number.hpp"
#include "base/utf8.hpp"
#include "sys/drm.hpp"
#include "sys/nvidia_smi.hpp"
#include "sys/text.hpp"

namespace metrics {

namespace {

constexpr uint64_t MIB = 1'048'576;

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::optional<uint64_t> mib_to_bytes(std::optional<uint64_t> mib) {
    // A figure too large for bytes is no real reading: absent rather than a made-up maximum.
    if (!mib || *mib > UINT64_MAX / MIB) return std::nullopt;
    return *mib * MIB;
}

std::optional<float> f32_of(const std::optional<std::string>& text) {
    return text ? parse_opt_f32(*text) : std::nullopt;
}

std::optional<uint64_t> u64_of(const std::optional<std::string>& text) {
    return text ? parse_opt_u64(*text) : std::nullopt;
}

// The first hardware monitor with a temperature that reads as a number.
std::optional<float> hwmon_temp(const sys::DrmCard& card) {
    for (const std::string& entry : card.hwmon_entries()) {
        if (auto milli = f32_of(card.hwmon_temp(entry))) return *milli / 1000.0f;
    }
    return std::nullopt;
}

}  // namespace

std::optional<float> parse_opt_f32(std::string_view text) {
    if (iequals_ascii(text, "n/a")) return std::nullopt;
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // Not a finite number is no reading: "u:nan%" or "t:-infC" on the screen would be garbage.
    if (iequals_ascii(s, "inf") || iequals_ascii(s, "infinity") || iequals_ascii(s, "nan")) return std::nullopt;

    // digits [. digits] [(e|E) [sign] digits], with at least one mantissa digit.
    std::size_t i = 0, int_digits = 0, frac_digits = 0;
    long lead = 0;  // decimal exponent of the first non-zero mantissa digit, before the exponent part
    bool nonzero = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (!nonzero && s[i] != '0') nonzero = true, lead = -static_cast<long>(i);
        ++i, ++int_digits;
    }
    if (nonzero) lead += static_cast<long>(int_digits) - 1;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            if (!nonzero && s[i] != '0') nonzero = true, lead = -static_cast<long>(frac_digits) - 1;
            ++i, ++frac_digits;
        }
    }
    if (int_digits + frac_digits == 0) return std::nullopt;
    long exponent = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
        std::size_t exp_start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            if (exponent < 1'000'000) exponent = exponent * 10 + (s[i] - '0');
            ++i;
        }
        if (i == exp_start) return std::nullopt;
        if (exp_negative) exponent = -exponent;
    }
    if (i != s.size()) return std::nullopt;

    // from_chars is locale-free and rounds correctly; the sign was taken off above.
    float value = 0.0f;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Too small rounds to zero, as a float literal would; too large has no finite value.
        if (lead + exponent >= 0) return std::nullopt;
        value = 0.0f;
    } else if (ec != std::errc{} || end != s.data() + s.size()) {
        return std::nullopt;
    }
    if (!std::isfinite(value)) return std::nullopt;
    return negative ? -value : value;
}

std::optional<uint64_t> parse_opt_u64(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    return base::parse_u64(text);
}

std::vector<GpuInfo> parse_nvidia_csv(std::string_view output) {
    std::string text = base::sanitize_utf8(output, base::Utf8Repair::MaximalRun);
    std::vector<GpuInfo> gpus;
    std::string_view rest = text;
    std::vector<std::string_view> fields;
    while (!rest.empty()) {
        std::string_view line = base::take_line(rest);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        fields.clear();
        for (;;) {
            std::size_t comma = line.find(',');
            fields.push_back(sys::trim_unicode_space(line.substr(0, comma)));
            if (comma == std::string_view::npos) break;
            line.remove_prefix(comma + 1);
        }
        if (fields.size() < 5) continue;
        gpus.push_back(GpuInfo{
            .vendor = "NVIDIA",
            .name = std::string(fields[0]),
            .util = parse_opt_f32(fields[1]),
            .mem_used = mib_to_bytes(parse_opt_u64(fields[2])),
            .mem_total = mib_to_bytes(parse_opt_u64(fields[3])),
            .temp = parse_opt_f32(fields[4]),
        });
    }
    return gpus;
}

std::vector<GpuInfo> probe_amd(const std::string& drm_dir) {
    std::vector<GpuInfo> gpus;
    for (const sys::DrmCard& card : sys::list_drm_cards(drm_dir)) {
        auto vendor = card.vendor();
        if (!vendor || !iequals_ascii(*vendor, "0x1002")) continue;

        auto name = card.product_name();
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
