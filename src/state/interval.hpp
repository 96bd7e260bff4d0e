#pragma once
// The refresh interval's bounds, in milliseconds: the command line accepts MIN..=MAX, and the
// + and - keys move by STEP within the same bounds.
#include <cstdint>

namespace app {

inline constexpr uint64_t INTERVAL_MS_DEFAULT = 1000;
inline constexpr uint64_t INTERVAL_MS_MIN = 200;
inline constexpr uint64_t INTERVAL_MS_MAX = 5000;
inline constexpr uint64_t INTERVAL_MS_STEP = 200;

}  // namespace app
