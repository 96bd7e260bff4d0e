#include "tui/keys.hpp"

#include <cstdint>
#include <string>

#include "base/utf8.hpp"
#include "tui/buffer.hpp"

namespace tui {

namespace {

constexpr char ESC = '\x1b';
// A control sequence longer than this is garbage; it is dropped rather than kept growing.
constexpr std::size_t MAX_SEQUENCE = 256;
// Reply strings can be long (a colour palette report): they wait for their end up to this size,
// so where the input happens to be split never decides what is dropped.
constexpr std::size_t MAX_STRING = std::size_t{64} * 1024;
// An X10 mouse report: ESC [ M and three raw bytes (button, column, row).
constexpr std::size_t X10_REPORT = 6;

// What one look at the front of the input gives: a key, bytes to drop, or a wait for more.
struct Step {
    enum Kind { Key, Drop, NeedMore } kind = NeedMore;
    KeyEvent key{};
    std::size_t used = 0;
};

Step key_step(KeyEvent key, std::size_t used) { return {Step::Key, key, used}; }
Step drop_step(std::size_t used) { return {Step::Drop, {}, used}; }
Step need_more() { return {}; }

KeyEvent function_key(unsigned n, uint8_t mods = 0) { return KeyEvent{KeyCode::F, 0, uint8_t(n), mods}; }

// ---- UTF-8 -----------------------------------------------------------------------------------

// `s` starts with a byte of 0x80 or more. A character cut short by the read waits for its rest;
// a bad byte is one replacement character.
Step decode_utf8_key(std::string_view s, bool idle) {
    char32_t cp = 0;
    std::size_t bad = 1;
    const auto lead = static_cast<unsigned char>(s[0]);
    const std::size_t n = base::decode_utf8(s, cp, bad);
    // Well-formed as far as it goes: the rest is still to come.
    if (n == 0 && lead >= 0xC2 && lead <= 0xF4 && bad == s.size() && !idle) return need_more();
    return key_step(KeyEvent::character(n != 0 ? cp : base::REPLACEMENT_CODE_POINT), n != 0 ? n : 1);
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
    return decode_utf8_key(s, idle);
}

// ---- CSI -------------------------------------------------------------------------------------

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

// ---- keys by code point (CSI-u) --------------------------------------------------------------

// Modifier bits of a CSI-u report (its parameter minus 1) beyond Shift (1), Alt (2) and Ctrl (4).
constexpr unsigned CSI_U_META = 32, CSI_U_CAPS_LOCK = 64;

// A code point that a key can type: not a control, not a surrogate, not one of the private-use
// code points that stand for keypad and media keys, which are not mapped.
bool typed_code_point(unsigned cp) {
    return cp >= 0x20 && cp != 0x7f && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF) &&
           !(cp >= 0xE000 && cp <= 0xF8FF);
}

// The byte a legacy terminal sends for Ctrl with this character, by the X keyboard mapping;
// none when Ctrl leaves the character as it is.
std::optional<char> control_byte(char32_t c) {
    if (c >= '@' && c <= '~') return char(c & 0x1f);  // letters of either case, [ \ ] ^ _ ` { | } ~
    if (c == ' ' || c == '2') return '\0';
    if (c >= '3' && c <= '7') return char(0x1b + (c - '3'));
    if (c == '8') return '\x7f';
    if (c == '/') return '\x1f';
    return std::nullopt;
}

Step decode(std::string_view s, bool idle);

// A key reported by code point: CSI code:shifted ; modifiers ; text u, or xterm's CSI 27 ;
// modifiers ; code ~. The key table reads keys as the legacy encoding gives them, so the report
// becomes the bytes a legacy terminal sends for the same key, and those are decoded: Shift makes a
// letter upper-case (and Tab BackTab), Ctrl makes a control character (Ctrl+i is Tab, Ctrl+[ is
// Esc), Alt puts ESC in front.
std::optional<KeyEvent> code_point_key(unsigned code, unsigned shifted, unsigned mods_param, unsigned text) {
    const unsigned bits = mods_param >= 2 ? mods_param - 1 : 0;
    const bool shift = bits & 1, ctrl = bits & 4, caps_lock = bits & CSI_U_CAPS_LOCK;
    std::string legacy = bits & (2 | CSI_U_META) ? "\x1b" : "";
    switch (code) {
        case 13: legacy += '\r'; break;
        case 9: legacy += shift ? "\x1b[Z" : "\t"; break;
        case 27: legacy += '\x1b'; break;
        case 8:
        case 127: legacy += '\x7f'; break;
        default: {
            if (!typed_code_point(code)) return std::nullopt;
            char32_t c = code;
            if (typed_code_point(text)) {
                c = text;  // what the key typed, in the user's layout
            } else if (c >= 'a' && c <= 'z') {
                if (shift != caps_lock) c = c - 'a' + 'A';
            } else if (shift && !(c >= 'A' && c <= 'Z') && c != ' ') {
                // What Shift makes of any other key depends on the layout, which only the shifted
                // key tells; the unshifted one would run another command (Shift+- is not -).
                if (!typed_code_point(shifted)) return std::nullopt;
                c = shifted;
            }
            std::optional<char> control = ctrl ? control_byte(c) : std::nullopt;
            if (control) {
                legacy += *control;
            } else {
                base::append_utf8(legacy, c);
            }
        }
    }
    const Step step = decode(legacy, true);
    return step.kind == Step::Key ? std::optional(step.key) : std::nullopt;
}

// A key reported by number, ending in '~'.
std::optional<KeyEvent> csi_tilde_key(unsigned n) {
    switch (n) {
        case 1:
        case 7: return KeyEvent::key(KeyCode::Home);
        case 2: return KeyEvent::key(KeyCode::Insert);
        case 3: return KeyEvent::key(KeyCode::Delete);
        case 4:
        case 8: return KeyEvent::key(KeyCode::End);
        case 5: return KeyEvent::key(KeyCode::PageUp);
        case 6: return KeyEvent::key(KeyCode::PageDown);
        default: break;
    }
    // F1..F12 are 11-15, 17-21, 23-24: the gaps are historical.
    static constexpr uint8_t FN_OF[25] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4,
                                          5, 0, 6, 7, 8, 9, 10, 0, 11, 12};
    if (n < 25 && FN_OF[n]) return function_key(FN_OF[n]);
    return std::nullopt;
}

// A key named by the final letter alone.
std::optional<KeyEvent> csi_letter_key(char final) {
    switch (final) {
        case 'A': return KeyEvent::key(KeyCode::Up);
        case 'B': return KeyEvent::key(KeyCode::Down);
        case 'C': return KeyEvent::key(KeyCode::Right);
        case 'D': return KeyEvent::key(KeyCode::Left);
        case 'H': return KeyEvent::key(KeyCode::Home);
        case 'F': return KeyEvent::key(KeyCode::End);
        case 'P':
        case 'Q':
        case 'R':
        case 'S': return function_key(unsigned(1 + final - 'P'));
        case 'Z': return KeyEvent::key(KeyCode::BackTab);
        default: return std::nullopt;
    }
}

std::optional<KeyEvent> csi_key(std::string_view params, char final) {
    if (!params.empty() && params[0] >= '<' && params[0] <= '?') return std::nullopt;  // private: not a key
    const CsiParams p(params);
    std::optional<KeyEvent> key;
    if (final == 'u') {
        key = code_point_key(p.v[0][0], p.v[0][1], p.v[1][0], p.v[2][0]);
    } else if (final == '~' && p.v[0][0] == 27) {
        key = code_point_key(p.v[2][0], 0, p.v[1][0], 0);
    } else {
        key = final == '~' ? csi_tilde_key(p.v[0][0]) : csi_letter_key(final);
        if (key) key->mods |= modifiers_from(p.v[1][0]);
    }
    if (key) key->kind = kind_from(p.v[1][1]);
    return key;
}

// `s` starts with ESC [ M. Its three raw bytes may look like anything, a key included: a
// terminal left in mouse mode by another program sends these.
Step decode_x10_mouse(std::string_view s, bool idle) {
    if (s.size() >= X10_REPORT) return drop_step(X10_REPORT);
    return idle ? drop_step(s.size()) : need_more();
}

// `s` starts with ESC [ [: the Linux console's F1..F5 are ESC [ [ A..E.
Step decode_console_fn(std::string_view s, bool idle) {
    if (s.size() == 3) return idle ? drop_step(3) : need_more();
    if (s[3] >= 'A' && s[3] <= 'E') return key_step(function_key(unsigned(1 + s[3] - 'A')), 4);
    return drop_step(s[3] >= 0x40 && s[3] <= 0x7e ? 4 : 3);
}

// `s` starts with ESC '['.
Step decode_csi(std::string_view s, bool idle) {
    if (s.size() == 2) return idle ? key_step(KeyEvent::character('[', MOD_ALT), 2) : need_more();
    if (s[2] == '[') return decode_console_fn(s, idle);
    if (s[2] == 'M') return decode_x10_mouse(s, idle);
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

// ---- SS3 -------------------------------------------------------------------------------------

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
        case 'S': return key_step(function_key(unsigned(1 + c - 'P')), 3);
        default: break;
    }
    if (c >= 0x20 && c <= 0x7e) return drop_step(3);
    return key_step(KeyEvent::character('O', MOD_ALT), 2);  // Alt+O, then whatever this byte is
}

// ---- reply strings ---------------------------------------------------------------------------

bool starts_string(char c) { return c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X'; }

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

// ---- ESC -------------------------------------------------------------------------------------

// `s` starts with ESC: a lone Esc, a sequence, or Alt held with the next key.
Step decode_esc(std::string_view s, bool idle) {
    if (s.size() == 1) return idle ? key_step(KeyEvent::key(KeyCode::Esc), 1) : need_more();
    if (s[1] == '[') return decode_csi(s, idle);
    if (s[1] == 'O') return decode_ss3(s, idle);
    if (starts_string(s[1])) return decode_string(s, idle);
    if (s[1] == ESC) return key_step(KeyEvent::key(KeyCode::Esc), 1);
    Step inner = decode_plain(s.substr(1), idle);
    if (inner.kind != Step::Key) return inner;
    inner.key.mods |= MOD_ALT;
    inner.used += 1;
    return inner;
}

Step decode(std::string_view s, bool idle) { return s[0] == ESC ? decode_esc(s, idle) : decode_plain(s, idle); }

}  // namespace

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

}  // namespace tui
