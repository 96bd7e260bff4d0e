#include "tui/backend.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "tui/buffer.hpp"

namespace tui {

namespace {

[[noreturn]] void throw_errno(const char* what, int err = errno) {
    throw std::system_error(err, std::generic_category(), what);
}

// ---- raw mode --------------------------------------------------------------------------------

termios make_raw(termios t) {
    t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    t.c_oflag &= ~tcflag_t(OPOST);  // the writer positions every cell itself
    t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB);
    t.c_cflag |= CS8;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return t;
}

// ---- key decoding ----------------------------------------------------------------------------

constexpr char ESC = '\x1b';
// A control sequence longer than this is garbage; it is dropped rather than kept growing.
constexpr std::size_t MAX_SEQUENCE = 256;
// Reply strings can be long (a colour palette report): they wait for their end up to this size,
// so where the input happens to be split never decides what is dropped.
constexpr std::size_t MAX_STRING = 64 * 1024;

struct Step {
    enum Kind { Key, Drop, NeedMore } kind = NeedMore;
    KeyEvent key{};
    std::size_t used = 0;
};

Step key_step(KeyEvent key, std::size_t used) { return {Step::Key, key, used}; }
Step drop_step(std::size_t used) { return {Step::Drop, {}, used}; }
Step need_more() { return {}; }

std::size_t utf8_length(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 1;
}

// One byte (or one UTF-8 character) that is not the start of an escape sequence.
Step decode_plain(std::string_view s, bool idle) {
    const auto b = static_cast<unsigned char>(s[0]);
    switch (b) {
        case '\r':
        case '\n': return key_step(KeyEvent::key(KeyCode::Enter), 1);
        case '\t': return key_step(KeyEvent::key(KeyCode::Tab), 1);
        case 0x7f:
        case 0x08: return key_step(KeyEvent::key(KeyCode::Backspace), 1);
        case 0x00: return key_step(KeyEvent::character(' ', MOD_CTRL), 1);
        case ESC: return key_step(KeyEvent::key(KeyCode::Esc), 1);
        default: break;
    }
    if (b <= 0x1a) return key_step(KeyEvent::character(char32_t('a' + b - 1), MOD_CTRL), 1);
    if (b < 0x20) return key_step(KeyEvent::character(char32_t("\\]^_"[b - 0x1c]), MOD_CTRL), 1);
    if (b < 0x80) return key_step(KeyEvent::character(b), 1);
    const std::size_t want = utf8_length(b);
    if (s.size() < want) {
        bool prefix_ok = true;
        for (std::size_t i = 1; i < s.size(); ++i)
            prefix_ok = prefix_ok && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
        if (prefix_ok && !idle) return need_more();
    }
    std::size_t used;
    char32_t cp = decode_utf8(s, used);
    return key_step(KeyEvent::character(cp), used);
}

uint8_t modifiers_from(unsigned param) {
    if (param < 2) return 0;
    const unsigned bits = param - 1;
    uint8_t mods = 0;
    if (bits & 1) mods |= MOD_SHIFT;
    if (bits & 2) mods |= MOD_ALT;
    if (bits & 4) mods |= MOD_CTRL;
    return mods;
}

KeyKind kind_from(unsigned sub) {
    if (sub == 2) return KeyKind::Repeat;
    if (sub == 3) return KeyKind::Release;
    return KeyKind::Press;
}

// Numbers of a CSI parameter string: fields split by ';', sub-fields by ':'; absent ones are 0.
struct CsiParams {
    static constexpr std::size_t FIELDS = 4;
    static constexpr std::size_t SUBS = 3;
    unsigned v[FIELDS][SUBS] = {};

    explicit CsiParams(std::string_view s) {
        std::size_t field = 0, sub = 0;
        for (char c : s) {
            if (c == ';') {
                ++field, sub = 0;
            } else if (c == ':') {
                ++sub;
            } else if (c >= '0' && c <= '9' && field < FIELDS && sub < SUBS) {
                unsigned& x = v[field][sub];
                if (x < 100000) x = x * 10 + unsigned(c - '0');
            }
        }
    }
};

std::optional<KeyEvent> csi_key(std::string_view params, char final) {
    if (!params.empty() && params[0] >= '<' && params[0] <= '?') return std::nullopt;  // private: not a key
    const CsiParams p(params);
    const uint8_t mods = modifiers_from(p.v[1][0]);
    const KeyKind kind = kind_from(p.v[1][1]);
    auto with = [&](KeyEvent k) {
        k.mods |= mods;
        k.kind = kind;
        return k;
    };
    switch (final) {
        case 'A': return with(KeyEvent::key(KeyCode::Up));
        case 'B': return with(KeyEvent::key(KeyCode::Down));
        case 'C': return with(KeyEvent::key(KeyCode::Right));
        case 'D': return with(KeyEvent::key(KeyCode::Left));
        case 'H': return with(KeyEvent::key(KeyCode::Home));
        case 'F': return with(KeyEvent::key(KeyCode::End));
        case 'P':
        case 'Q':
        case 'R':
        case 'S': return with(KeyEvent{KeyCode::F, 0, uint8_t(1 + final - 'P'), 0});
        case 'Z': return with(KeyEvent::key(KeyCode::BackTab));
        case 'u': {
            // Keys reported by code point (CSI-u).
            const unsigned cp = p.v[0][0];
            switch (cp) {
                case 13: return with(KeyEvent::key(KeyCode::Enter));
                case 9: return with(KeyEvent::key(KeyCode::Tab));
                case 27: return with(KeyEvent::key(KeyCode::Esc));
                case 8:
                case 127: return with(KeyEvent::key(KeyCode::Backspace));
                default: break;
            }
            if (cp < 0x20 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || (cp >= 0xE000 && cp <= 0xF8FF))
                return std::nullopt;  // controls and the private-use keys (keypad, media) we do not map
            return with(KeyEvent::character(cp));
        }
        case '~': break;
        default: return std::nullopt;
    }
    switch (p.v[0][0]) {
        case 1:
        case 7: return with(KeyEvent::key(KeyCode::Home));
        case 2: return with(KeyEvent::key(KeyCode::Insert));
        case 3: return with(KeyEvent::key(KeyCode::Delete));
        case 4:
        case 8: return with(KeyEvent::key(KeyCode::End));
        case 5: return with(KeyEvent::key(KeyCode::PageUp));
        case 6: return with(KeyEvent::key(KeyCode::PageDown));
        default: break;
    }
    // F1..F12 are 11-15, 17-21, 23-24: the gaps are historical.
    static constexpr uint8_t FN_OF[25] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4,
                                          5, 0, 6, 7, 8, 9, 10, 0, 11, 12};
    const unsigned n = p.v[0][0];
    if (n < 25 && FN_OF[n]) return with(KeyEvent{KeyCode::F, 0, FN_OF[n], 0});
    return std::nullopt;
}

// `s` starts with ESC '['.
Step decode_csi(std::string_view s, bool idle) {
    if (s.size() == 2) return idle ? key_step(KeyEvent::character('[', MOD_ALT), 2) : need_more();
    if (s[2] == '[') {
        // The Linux console's F1..F5: ESC [ [ A..E.
        if (s.size() == 3) return idle ? drop_step(3) : need_more();
        if (s[3] >= 'A' && s[3] <= 'E') return key_step(KeyEvent{KeyCode::F, 0, uint8_t(1 + s[3] - 'A'), 0}, 4);
        return drop_step(s[3] >= 0x40 && s[3] <= 0x7e ? 4 : 3);
    }
    if (s[2] == 'M') {
        // An X10 mouse report: ESC [ M and three raw bytes (button, column, row), any of which
        // may look like a key. A terminal left in mouse mode by another program sends these.
        constexpr std::size_t X10_REPORT = 6;
        if (s.size() >= X10_REPORT) return drop_step(X10_REPORT);
        return idle ? drop_step(s.size()) : need_more();
    }
    std::size_t i = 2;
    while (i < s.size() && s[i] >= 0x30 && s[i] <= 0x3f) ++i;
    const std::size_t params_end = i;
    while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2f) ++i;
    if (i == s.size()) {
        if (idle || i > MAX_SEQUENCE) return drop_step(i);  // cut short: typing its rest would be worse
        return need_more();
    }
    const char final = s[i];
    if (final < 0x40 || final > 0x7e) return drop_step(i);  // broken off; decoding resumes at this byte
    if (i != params_end) return drop_step(i + 1);             // intermediates: not a key
    std::optional<KeyEvent> key = csi_key(s.substr(2, params_end - 2), final);
    return key ? key_step(*key, i + 1) : drop_step(i + 1);
}

// `s` starts with ESC 'O'.
Step decode_ss3(std::string_view s, bool idle) {
    if (s.size() == 2) return idle ? key_step(KeyEvent::character('O', MOD_ALT), 2) : need_more();
    const char c = s[2];
    switch (c) {
        case 'A': return key_step(KeyEvent::key(KeyCode::Up), 3);
        case 'B': return key_step(KeyEvent::key(KeyCode::Down), 3);
        case 'C': return key_step(KeyEvent::key(KeyCode::Right), 3);
        case 'D': return key_step(KeyEvent::key(KeyCode::Left), 3);
        case 'H': return key_step(KeyEvent::key(KeyCode::Home), 3);
        case 'F': return key_step(KeyEvent::key(KeyCode::End), 3);
        case 'M': return key_step(KeyEvent::key(KeyCode::Enter), 3);
        case 'P':
        case 'Q':
        case 'R':
        case 'S': return key_step(KeyEvent{KeyCode::F, 0, uint8_t(1 + c - 'P'), 0}, 3);
        default: break;
    }
    if (c >= 0x20 && c <= 0x7e) return drop_step(3);
    return key_step(KeyEvent::character('O', MOD_ALT), 2);  // Alt+O, then whatever this byte is
}

// `s` starts with ESC and one of ']', 'P', '_', '^', 'X': a string (OSC, DCS, APC, PM, SOS)
// that ends at BEL or ESC '\'. Terminals send these only as replies, often late ones meant for
// an earlier program; read as keys, their letters would sort, toggle or even quit.
Step decode_string(std::string_view s, bool idle) {
    if (s.size() == 2) {
        return idle ? key_step(KeyEvent::character(static_cast<unsigned char>(s[1]), MOD_ALT), 2) : need_more();
    }
    for (std::size_t i = 2; i < s.size(); ++i) {
        if (s[i] == '\x07') return drop_step(i + 1);
        if (s[i] == ESC && i + 1 < s.size()) return drop_step(s[i + 1] == '\\' ? i + 2 : i);  // ST, or cut off
    }
    if (idle || s.size() > MAX_STRING) return drop_step(s.size());
    return need_more();
}

Step decode(std::string_view s, bool idle) {
    if (s[0] != ESC) return decode_plain(s, idle);
    if (s.size() == 1) return idle ? key_step(KeyEvent::key(KeyCode::Esc), 1) : need_more();
    if (s[1] == '[') return decode_csi(s, idle);
    if (s[1] == 'O') return decode_ss3(s, idle);
    if (s[1] == ']' || s[1] == 'P' || s[1] == '_' || s[1] == '^' || s[1] == 'X') return decode_string(s, idle);
    if (s[1] == ESC) return key_step(KeyEvent::key(KeyCode::Esc), 1);
    Step inner = decode_plain(s.substr(1), idle);
    if (inner.kind != Step::Key) return inner;
    inner.key.mods |= MOD_ALT;
    inner.used += 1;
    return inner;
}

// ---- signals ---------------------------------------------------------------------------------

// The write end of the live EventSource's self-pipe, for the SIGWINCH handler.
std::atomic<int> winch_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_winch(int) {
    const int saved = errno;
    const int fd = winch_fd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);  // a full pipe already holds a wake-up
    }
    errno = saved;
}

// What emergency_restore needs, set before any handler may run.
volatile sig_atomic_t restore_armed = 0;
int restore_fd = -1;
termios restore_saved{};

constexpr auto ESC_WAIT = std::chrono::milliseconds(25);

}  // namespace

// ---- RawMode ---------------------------------------------------------------------------------

RawMode::RawMode(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) < 0) throw_errno("Failed to read the terminal attributes");
    enter();
}

RawMode::~RawMode() {
    try {
        leave();
    } catch (...) {
    }
}

void RawMode::enter() {
    if (active_) return;
    const termios raw = make_raw(saved_);
    if (::tcsetattr(fd_, TCSAFLUSH, &raw) < 0) throw_errno("Failed to enter raw mode");
    active_ = true;
}

void RawMode::leave() {
    if (!active_) return;
    // TCSAFLUSH: keys typed at the monitor must not spill into the shell.
    if (::tcsetattr(fd_, TCSAFLUSH, &saved_) < 0) throw_errno("Failed to leave raw mode");
    active_ = false;
}

// ---- KeyDecoder ------------------------------------------------------------------------------

void KeyDecoder::feed(std::string_view bytes) { buf_.append(bytes); }

std::optional<KeyEvent> KeyDecoder::next(bool input_idle) {
    while (!buf_.empty()) {
        const Step step = decode(buf_, input_idle);
        if (step.kind == Step::NeedMore) return std::nullopt;
        buf_.erase(0, step.used);
        if (step.kind == Step::Key) return step.key;
    }
    return std::nullopt;
}

// ---- EventSource -----------------------------------------------------------------------------

EventSource::EventSource(int fd) : fd_(fd) {
    int p[2];
    if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) < 0) throw_errno("Failed to create the resize pipe");
    wake_read_ = p[0];
    wake_write_ = p[1];
    winch_fd.store(wake_write_);
    struct sigaction sa{};
    sa.sa_handler = on_winch;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(SIGWINCH, &sa, &old_winch_) < 0) {
        const int err = errno;
        winch_fd.store(-1);
        ::close(wake_read_);
        ::close(wake_write_);
        throw_errno("Failed to install the resize handler", err);
    }
}

EventSource::~EventSource() {
    ::sigaction(SIGWINCH, &old_winch_, nullptr);
    winch_fd.store(-1);
    ::close(wake_read_);
    ::close(wake_write_);
}

std::optional<Event> EventSource::wait(std::chrono::milliseconds timeout) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timeout;
    if (auto key = decoder_.next()) return *key;
    for (;;) {
        auto now = clock::now();
        const bool pending = decoder_.pending();
        if (!pending) {
            pending_since_ = {};
        } else if (pending_since_ == clock::time_point{}) {
            pending_since_ = now;
        }
        auto wake_at = pending ? std::min(deadline, pending_since_ + ESC_WAIT) : deadline;
        auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(wake_at - now).count();
        if (wait_ms < 0) wait_ms = 0;

        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(wait_ms));
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw_errno("Failed to wait for terminal input");
        }
        now = clock::now();
        if (fds[1].revents & POLLIN) {
            char drain[64];
            while (::read(wake_read_, drain, sizeof drain) > 0) {
            }
            winsize ws{};
            if (::ioctl(fd_, TIOCGWINSZ, &ws) < 0) throw_errno("Failed to read the terminal size");
            return ResizeEvent{ws.ws_col, ws.ws_row};
        }
        if (fds[0].revents & POLLIN) {
            char chunk[4096];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n > 0) {
                decoder_.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
                // The lone-Esc wait counts from the last byte that came.
                pending_since_ = {};
                if (auto key = decoder_.next()) return *key;
                continue;
            }
            if (n == 0) throw_errno("The terminal input was closed", EIO);
            if (errno == EINTR || errno == EAGAIN) continue;
            throw_errno("Failed to read terminal input");
        }
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) throw_errno("The terminal hung up", EIO);
        if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) throw_errno("The resize pipe failed", EIO);

        if (pending && now >= pending_since_ + ESC_WAIT) {
            pending_since_ = {};
            if (auto key = decoder_.next(true)) return *key;
            continue;
        }
        if (now >= deadline) return std::nullopt;
    }
}

// ---- emergency restore -----------------------------------------------------------------------

void arm_emergency_restore(int fd, const termios& saved) {
    restore_armed = 0;
    restore_fd = fd;
    restore_saved = saved;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    restore_armed = 1;
}

void disarm_emergency_restore() { restore_armed = 0; }

void emergency_restore() noexcept {
    if (!restore_armed) return;
    [[maybe_unused]] ssize_t n = ::write(restore_fd, RESTORE_BYTES.data(), RESTORE_BYTES.size());
    // TCSANOW: inside a signal handler nothing may wait for the output to drain. Keys typed at
    // the monitor are discarded all the same, as on a normal exit, so none spill into the shell.
    ::tcsetattr(restore_fd, TCSANOW, &restore_saved);
    ::tcflush(restore_fd, TCIFLUSH);
}

}  // namespace tui
