// The CSV that nvidia-smi prints: arbitrary bytes must give sane GPU entries, each line on its
// own, and the two number readers must agree with the C library on the text they accept (finite
// numbers only, for the float reader).
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness.hpp"
#include "metrics/gpu.hpp"
#include "sys/text.hpp"

using namespace metrics;

namespace {

constexpr uint64_t MIB = 1'048'576;

bool same_f32(std::optional<float> a, std::optional<float> b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    if (std::isnan(*a) || std::isnan(*b)) return std::isnan(*a) && std::isnan(*b);
    return std::memcmp(&*a, &*b, sizeof(float)) == 0;
}

bool same_gpu(const GpuInfo& a, const GpuInfo& b) {
    return a.vendor == b.vendor && a.name == b.name && same_f32(a.util, b.util) && a.mem_used == b.mem_used &&
           a.mem_total == b.mem_total && same_f32(a.temp, b.temp);
}

bool is_number_text(std::string_view s) {
    for (char c : s) {
        if (!std::strchr("0123456789.eE+-", c) || c == '\0') return false;
    }
    return true;
}

void check_f32(std::string_view text) {
    auto got = sys::parse_opt_f32(text);
    // Plain decimal text: strtof (the "C" locale's) is the reference, overflow included.
    if (!text.empty() && is_number_text(text)) {
        std::string s(text);
        char* end = nullptr;
        errno = 0;
        float want = std::strtof(s.c_str(), &end);
        bool whole = end == s.c_str() + s.size();
        // What does not come out finite (too large for a float) is no reading.
        FUZZ_CHECK(got.has_value() == (whole && std::isfinite(want)));
        // Below the smallest normal float the two may round a denormal differently.
        if (got && std::fabs(want) >= 1.2e-38f) FUZZ_CHECK(same_f32(got, want));
    }
}

void check_u64(std::string_view text) {
    auto got = sys::parse_opt_u64(text);
    std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
    bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (!all_digits) {
        FUZZ_CHECK(!got);
        return;
    }
    std::string s(digits);
    errno = 0;
    unsigned long long want = std::strtoull(s.c_str(), nullptr, 10);
    FUZZ_CHECK(got.has_value() == (errno != ERANGE));
    if (got) FUZZ_CHECK(*got == want);
}


}  // namespace

void fuzz_nvidia_csv(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto gpus = parse_nvidia_csv(text);

    size_t expected = 0;
    for (auto line : fuzz_lines(text)) {
        if (std::count(line.begin(), line.end(), ',') < 4) {
            FUZZ_CHECK(parse_nvidia_csv(line).empty());
            continue;
        }
        // A line means the same whatever surrounds it.
        auto alone = parse_nvidia_csv(line);
        FUZZ_CHECK(alone.size() == 1);
        FUZZ_CHECK(expected < gpus.size() && same_gpu(gpus[expected], alone[0]));
        ++expected;
    }
    FUZZ_CHECK(gpus.size() == expected);

    for (const auto& g : gpus) {
        FUZZ_CHECK(g.vendor == "NVIDIA");
        FUZZ_CHECK(fuzz_valid_utf8(g.name));
        FUZZ_CHECK(g.name.find_first_of(",\n") == std::string::npos);
        FUZZ_CHECK(g.name.empty() || (g.name.front() != ' ' && g.name.back() != ' ' && g.name.back() != '\r'));
        if (g.mem_used) FUZZ_CHECK(*g.mem_used % MIB == 0);
        if (g.mem_total) FUZZ_CHECK(*g.mem_total % MIB == 0);
    }

    // The number readers on every field of the text, untrimmed.
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ',' || text[i] == '\n') {
            check_f32(text.substr(start, i - start));
            check_u64(text.substr(start, i - start));
            start = i + 1;
        }
    }
}
