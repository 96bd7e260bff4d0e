#pragma once
#include <cstdint>
#include <optional>

namespace tui {

// The sixteen named colours carry their 256-colour palette index; Default is the terminal's own.
enum class Color : uint8_t {
    Black = 0, Red = 1, Green = 2, Yellow = 3, Blue = 4, Magenta = 5, Cyan = 6, Gray = 7,
    DarkGray = 8, LightRed = 9, LightGreen = 10, LightYellow = 11, LightBlue = 12,
    LightMagenta = 13, LightCyan = 14, White = 15,
    Default = 255,
};

// Text attributes, as bit flags.
enum Modifier : uint8_t {
    BOLD = 1 << 0,
    DIM = 1 << 1,
    ITALIC = 1 << 2,
    UNDERLINED = 1 << 3,
    REVERSED = 1 << 4,
};

// Layers onto a cell: only the fields set here change; `add` attributes are added, `sub` removed.
struct Style {
    std::optional<Color> fg;
    std::optional<Color> bg;
    uint8_t add = 0;
    uint8_t sub = 0;

    friend bool operator==(const Style&, const Style&) = default;
};

}  // namespace tui
