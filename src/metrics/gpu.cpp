#include "metrics/gpu.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/file.hpp"
#include "sys/text.hpp"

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


// The White_Space property of Unicode.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// `s` must be well-formed UTF-8.
std::string_view trim_unicode(std::string_view s) {
    char32_t cp;
    std::size_t bad;
    while (!s.empty()) {
        std::size_t n = sys::decode_utf8(s, cp, bad);
        if (n == 0 || !is_unicode_space(cp)) break;
        s.remove_prefix(n);
    }
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t n = sys::decode_utf8(s.substr(start), cp, bad);
        if (n == 0 || !is_unicode_space(cp)) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

std::string join(std::string_view dir, std::string_view leaf) {
    std::string path(dir);
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(leaf);
    return path;
}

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

std::optional<uint64_t> mib_to_bytes(std::optional<uint64_t> mib) {
    // A figure too large for bytes is no real reading: absent rather than a made-up maximum.
    if (!mib || *mib > UINT64_MAX / MIB) return std::nullopt;
    return *mib * MIB;
}

std::optional<float> read_f32(const std::string& path) {
    auto text = read_trimmed(path);
    return text ? parse_opt_f32(*text) : std::nullopt;
}

std::optional<uint64_t> read_u64(const std::string& path) {
    auto text = read_trimmed(path);
    return text ? parse_opt_u64(*text) : std::nullopt;
}

std::optional<float> hwmon_temp(const std::string& device) {
    std::string hwmon = join(device, "hwmon");
    auto entries = list_dir(hwmon);
    if (!entries) return std::nullopt;
    for (const std::string& entry : *entries) {
        if (auto milli = read_f32(join(join(hwmon, entry), "temp1_input"))) return *milli / 1000.0f;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> read_trimmed(const std::string& path) {
    std::string text;
    if (!sys::read_file(path, text) || !sys::is_valid_utf8(text)) return std::nullopt;
    return std::string(trim_unicode(text));
}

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
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::vector<GpuInfo> parse_nvidia_csv(std::string_view output) {
    std::string text = sys::sanitize_utf8(output);
    std::vector<GpuInfo> gpus;
    std::string_view rest = text;
    std::vector<std::string_view> fields;
    while (!rest.empty()) {
        std::size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        fields.clear();
        for (;;) {
            std::size_t comma = line.find(',');
            fields.push_back(trim_unicode(line.substr(0, comma)));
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
    auto entries = list_dir(drm_dir);
    if (!entries) return gpus;
    for (const std::string& entry : *entries) {
        // Replacing invalid UTF-8 cannot create or hide "card" or '-', so the raw bytes decide.
        if (entry.rfind("card", 0) != 0 || entry.find('-') != std::string::npos) continue;
        std::string device = join(join(drm_dir, entry), "device");
        struct stat st;
        if (::stat(device.c_str(), &st) != 0) continue;
        auto vendor = read_trimmed(join(device, "vendor"));
        if (!vendor || !iequals_ascii(*vendor, "0x1002")) continue;

        auto name = read_trimmed(join(device, "product_name"));
        if (!name) name = read_trimmed(join(device, "vendor"));
        gpus.push_back(GpuInfo{
            .vendor = "AMD",
            .name = name ? std::move(*name) : std::string("AMD GPU"),
            .util = read_f32(join(device, "gpu_busy_percent")),
            .mem_used = read_u64(join(device, "mem_info_vram_used")),
            .mem_total = read_u64(join(device, "mem_info_vram_total")),
            .temp = hwmon_temp(device),
        });
    }
    return gpus;
}

std::vector<GpuInfo> probe_gpus(const std::string& root) {
    std::vector<GpuInfo> gpus = probe_nvidia();
    std::vector<GpuInfo> amd = probe_amd(join(root, "sys/class/drm"));
    gpus.insert(gpus.end(), std::make_move_iterator(amd.begin()), std::make_move_iterator(amd.end()));
    return gpus;
}
