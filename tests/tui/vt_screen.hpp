/*
 * Replays terminal bytes on a libvterm screen and compares the result with a buffer. Feeding
 * changes the emulated screen, and the comparison walks the buffer's area row by row, stopping at
 * the first difference to name the property and position. Buffer coordinates are used directly as
 * screen coordinates, so the area must lie within the screen.
 */
#pragma once
// A libvterm screen to replay the writer's bytes on, and a cell-by-cell comparison with a buffer.
#include <vterm.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "tui/buffer.hpp"

namespace tui_test {

using namespace tui;

// An emulated terminal screen fed with the writer's bytes.
class Screen {
public:
    // libvterm takes rows before columns. The screen layer belongs to the VTerm and goes with it,
    // so screen_ is not freed on its own.
    Screen(uint16_t width, uint16_t height) : vt_(vterm_new(height, width), vterm_free) {
        vterm_set_utf8(vt_.get(), 1);
        screen_ = vterm_obtain_screen(vt_.get());
        // The screen layer has to be reset before its first use; 1 asks for a hard reset.
        vterm_screen_reset(screen_, 1);
    }
    void feed(std::string_view bytes) { vterm_input_write(vt_.get(), bytes.data(), bytes.size()); }
    VTermScreenCell cell(uint16_t x, uint16_t y) const {
        VTermScreenCell c{};
        vterm_screen_get_cell(screen_, VTermPos{y, x}, &c);
        return c;
    }

private:
    std::unique_ptr<VTerm, void (*)(VTerm*)> vt_;
    VTermScreen* screen_ = nullptr;
};

inline std::vector<uint32_t> code_points(std::string_view sym) {
    std::vector<uint32_t> out;
    std::size_t pos = 0;
    while (pos < sym.size()) {
        std::size_t used;
        // A letter with a combining mark gives two values: the bytes 65 CC 81 become 0x65 and
        // 0x301, the form in which libvterm stores a cell.
        out.push_back(base::next_code_point(sym.substr(pos), used, base::Utf8Repair::EachByte));
        pos += used;
    }
    return out;
}

// Empty string when the screen shows `buf`, else a description of the first difference.
inline std::string compare(const Screen& screen, const Buffer& buf) {
    const Rect a = buf.area();
    for (uint16_t y = a.y; y < a.bottom(); ++y) {
        for (uint16_t x = a.x; x < a.right(); ++x) {
            const Cell& want = buf.at(x, y);
            // This is the right half of a wide character; the width check on its left half covers
            // it.
            if (want.is_continuation()) continue;
            VTermScreenCell got = screen.cell(x, y);
            std::vector<uint32_t> chars;
            for (uint32_t ch : got.chars) {
                if (ch == 0) break;
                chars.push_back(ch);
            }
            if (chars.empty()) chars.push_back(' ');  // an erased cell
            auto where = [&](const char* what) {
                return std::string(what) + " differs at " + std::to_string(x) + "," + std::to_string(y) +
                       " (want '" + std::string(want.symbol()) + "')";
            };
            if (chars != code_points(want.symbol())) return where("character");
            if (got.width != want.width) return where("width");
            // libvterm flags a default colour separately from the colour's type, so a match by
            // index must also rule out the default flag. Yellow, for example, needs index 3
            // without that flag.
            if (want.fg == Color::Default ? !VTERM_COLOR_IS_DEFAULT_FG(&got.fg)
                                          : !(VTERM_COLOR_IS_INDEXED(&got.fg) && !VTERM_COLOR_IS_DEFAULT_FG(&got.fg) &&
                                              got.fg.indexed.idx == static_cast<uint8_t>(want.fg)))
                return where("foreground");
            if (want.bg == Color::Default ? !VTERM_COLOR_IS_DEFAULT_BG(&got.bg)
                                          : !(VTERM_COLOR_IS_INDEXED(&got.bg) && !VTERM_COLOR_IS_DEFAULT_BG(&got.bg) &&
                                              got.bg.indexed.idx == static_cast<uint8_t>(want.bg)))
                return where("background");
            // The mask yields the bit's own value and libvterm a 0 or 1, so both are turned into
            // bool before comparing.
            if (bool(got.attrs.bold) != bool(want.mods & BOLD)) return where("bold");
            if (bool(got.attrs.italic) != bool(want.mods & ITALIC)) return where("italic");
            if (bool(got.attrs.underline) != bool(want.mods & UNDERLINED)) return where("underline");
            if (bool(got.attrs.reverse) != bool(want.mods & REVERSED)) return where("reverse");
        }
    }
    return {};
}

}  // namespace tui_test
