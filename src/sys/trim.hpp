#pragma once
// Trimming by Unicode's White_Space property, for the texts of sysfs files and helper tools,
// which may pad a name with any kind of space.
#include <optional>
#include <string>
#include <string_view>

namespace sys {

// `text` without leading and trailing Unicode white space; `text` must be well-formed UTF-8.
std::string_view trim_unicode_space(std::string_view text);

// The whole file as UTF-8, trimmed; nullopt when it cannot be read or is not valid UTF-8.
std::optional<std::string> read_trimmed(const std::string& path);

}  // namespace sys
