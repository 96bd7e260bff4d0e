/*
 * Reads a file, checks its UTF-8, then trims Unicode space.
 */
#include "sys/trim.hpp"

#include "sys/file.hpp"
#include "sys/text.hpp"

namespace sys {

std::optional<std::string> read_trimmed(const std::string& path) {
    std::string text;
    if (!read_file(path, text) || !is_valid_utf8(text)) return std::nullopt;
    // Copied because the trimmed view points into the local `text`.
    return std::string(trim_unicode_space(text));
}

}  // namespace sys
