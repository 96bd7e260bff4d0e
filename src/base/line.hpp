#pragma once
#include <string_view>

namespace base {

// The first line of `text` (without its line feed), consumed from `text`.
inline std::string_view take_line(std::string_view& text) {
    auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    return line;
}

}  // namespace base
