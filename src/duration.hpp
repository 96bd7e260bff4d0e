/*
 * Holds a time span that cannot be negative, with conversions, ordering and saturating arithmetic.
 * The conversions keep `nanos` below 1'000'000'000, and the operators rely on that; building a
 * Duration from raw fields does not check it.
 */
#pragma once
// Whole seconds plus nanoseconds: the exact form the interval keys and the byte rates work on.
#include <chrono>
#include <compare>
#include <cstdint>

struct Duration {
    uint64_t secs = 0;
    uint32_t nanos = 0;

    static constexpr Duration from_ms(uint64_t ms) {
        return Duration{ms / 1000, static_cast<uint32_t>((ms % 1000) * 1'000'000)};
    }
    static Duration from_chrono(std::chrono::nanoseconds ns) {
        // A negative count cast to uint64_t would become a huge span.
        if (ns.count() <= 0) return {};
        auto n = static_cast<uint64_t>(ns.count());
        return Duration{n / 1'000'000'000ULL, static_cast<uint32_t>(n % 1'000'000'000ULL)};
    }
    constexpr uint64_t as_millis() const { return secs * 1000 + nanos / 1'000'000; }
    constexpr double as_secs_f64() const { return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9; }

    // Compares `secs` first and then `nanos`, which orders spans correctly only while `nanos` is
    // below one second.
    friend constexpr auto operator<=>(const Duration&, const Duration&) = default;

    // Both saturate: at 0 below, at the largest value above.
    friend constexpr Duration operator+(Duration a, Duration b) {
        uint64_t s = a.secs + b.secs;
        if (s < a.secs) return Duration{UINT64_MAX, 999'999'999};
        uint32_t n = a.nanos + b.nanos;
        if (n >= 1'000'000'000) {
            n -= 1'000'000'000;
            if (s == UINT64_MAX) return Duration{UINT64_MAX, 999'999'999};
            ++s;
        }
        return Duration{s, n};
    }
    friend constexpr Duration operator-(Duration a, Duration b) {
        if (a <= b) return Duration{};
        uint64_t s = a.secs - b.secs;
        uint32_t n;
        if (a.nanos >= b.nanos) {
            n = a.nanos - b.nanos;
        } else {
            // Borrows one second: 2.1 s - 1.3 s gives 800'000'000 nanoseconds and `s` drops from 1
            // to 0. It cannot wrap, since a > b with fewer nanoseconds means more seconds.
            n = a.nanos + 1'000'000'000 - b.nanos;
            --s;
        }
        return Duration{s, n};
    }
};
