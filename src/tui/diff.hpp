#pragma once
#include <string>

#include "tui/buffer.hpp"

namespace tui {

// Appends to `out` the bytes that turn a screen showing `prev` into one showing `next`
// (both of the same area): changed cells only, with as few cursor moves and attribute
// changes as it can.
void diff_into(const Buffer& prev, const Buffer& next, std::string& out);

// The same for a screen that shows `*shown`, or whose content is unknown when `shown` is null:
// then the screen is erased with the default background and every cell is written. A band of
// rows shifted on the terminal is shifted in `*shown` too, so that it is not copied; it is left
// as it was when nothing needs writing.
void encode_frame(Buffer* shown, const Buffer& next, std::string& out);

}  // namespace tui
