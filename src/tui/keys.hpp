#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "tui/event.hpp"

namespace tui {

// Turns the bytes terminals send into key events. Never blocks: a lone Esc or an unfinished
// sequence waits in the decoder until more bytes come or the caller says input went idle.
class KeyDecoder {
public:
    void feed(std::string_view bytes);
    // The next complete event. With `input_idle` set, a pending lone Esc (or an unfinished
    // sequence) is given out as typed instead of waiting for more.
    std::optional<KeyEvent> next(bool input_idle = false);
    bool pending() const { return !buf_.empty(); }

private:
    std::string buf_;
};

}  // namespace tui
