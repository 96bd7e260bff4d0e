/*
 * Defines what a wait for input can yield: a key with its modifiers and kind, or a new terminal
 * size.
 */
#pragma once
#include <cstdint>
#include <variant>

namespace tui {

enum class KeyCode : uint8_t {
    Char,  // `ch` holds the character
    Enter, Tab, BackTab, Backspace, Esc,
    Left, Right, Up, Down, Home, End, PageUp, PageDown, Insert, Delete,
    F,  // function key, number in `fn` (1 to 12)
};

// Flags to be OR-ed together. Terminal reports use 2 for Alt and 4 for Ctrl, so modifiers_from
// maps them bit by bit.
enum KeyMod : uint8_t {
    MOD_SHIFT = 1 << 0,
    MOD_CTRL = 1 << 1,
    MOD_ALT = 1 << 2,
};

enum class KeyKind : uint8_t { Press, Repeat, Release };

struct KeyEvent {
    KeyCode code = KeyCode::Char;
    char32_t ch = 0;
    uint8_t fn = 0;
    uint8_t mods = 0;
    KeyKind kind = KeyKind::Press;

    static constexpr KeyEvent character(char32_t c, uint8_t mods = 0) { return {KeyCode::Char, c, 0, mods}; }
    static constexpr KeyEvent key(KeyCode code, uint8_t mods = 0) { return {code, 0, 0, mods}; }
    // `kind` is compared too: a Release never equals a key built by character() or key(), which
    // leave it at Press.
    friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

struct ResizeEvent {
    uint16_t width = 0;
    uint16_t height = 0;
    friend bool operator==(const ResizeEvent&, const ResizeEvent&) = default;
};

using Event = std::variant<KeyEvent, ResizeEvent>;

}  // namespace tui
