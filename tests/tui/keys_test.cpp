#include "tui/keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tui;

namespace {

KeyEvent ch(char32_t c, uint8_t mods = 0) { return KeyEvent::character(c, mods); }
KeyEvent key(KeyCode code, uint8_t mods = 0) { return KeyEvent::key(code, mods); }
KeyEvent fn(uint8_t n, uint8_t mods = 0) { return KeyEvent{KeyCode::F, 0, n, mods}; }
KeyEvent with_kind(KeyEvent k, KeyKind kind) {
    k.kind = kind;
    return k;
}

std::vector<KeyEvent> drain(KeyDecoder& d, bool idle) {
    std::vector<KeyEvent> out;
    while (auto k = d.next(idle)) out.push_back(*k);
    return out;
}

// Everything the bytes give: first as far as they go, then what input going idle releases.
std::vector<KeyEvent> decode_whole(std::string_view bytes) {
    KeyDecoder d;
    d.feed(bytes);
    auto out = drain(d, false);
    for (auto k : drain(d, true)) out.push_back(k);
    EXPECT_FALSE(d.pending());
    return out;
}

std::vector<KeyEvent> decode_bytewise(std::string_view bytes) {
    KeyDecoder d;
    std::vector<KeyEvent> out;
    for (char c : bytes) {
        d.feed(std::string_view(&c, 1));
        for (auto k : drain(d, false)) out.push_back(k);
    }
    for (auto k : drain(d, true)) out.push_back(k);
    return out;
}

std::string describe(const std::vector<KeyEvent>& keys) {
    std::string s;
    for (const auto& k : keys)
        s += "{code " + std::to_string(int(k.code)) + " ch " + std::to_string(uint32_t(k.ch)) + " fn " +
             std::to_string(k.fn) + " mods " + std::to_string(k.mods) + " kind " + std::to_string(int(k.kind)) + "} ";
    return s;
}

}  // namespace

TEST(KeyDecoder, DecodesEveryKeyWholeAndSplitByteByByte) {
    struct Case {
        std::string bytes;
        std::vector<KeyEvent> want;
    };
    const Case cases[] = {
        // characters
        {"a", {ch('a')}},
        {"ab", {ch('a'), ch('b')}},
        {"\xC3\xA9", {ch(U'é')}},
        {"日", {ch(U'日')}},
        {"\xF0\x9F\x98\x80", {ch(U'\U0001F600')}},
        {"\xFFx", {ch(0xFFFD), ch('x')}},
        {"\xC3(", {ch(0xFFFD), ch('(')}},
        {"\xE6\x97", {ch(0xFFFD), ch(0xFFFD)}},  // cut short, then idle
        // control keys
        {"\r", {key(KeyCode::Enter)}},
        {"\n", {key(KeyCode::Enter)}},
        {"\t", {key(KeyCode::Tab)}},
        {"\x1b[Z", {key(KeyCode::BackTab)}},
        {"\x7f\x08", {key(KeyCode::Backspace), key(KeyCode::Backspace)}},
        {"\x1b", {key(KeyCode::Esc)}},
        {"\x1b\x1b", {key(KeyCode::Esc), key(KeyCode::Esc)}},
        {"q\x1b", {ch('q'), key(KeyCode::Esc)}},
        {"\x03\x11\x13\x01\x1a", {ch('c', MOD_CTRL), ch('q', MOD_CTRL), ch('s', MOD_CTRL), ch('a', MOD_CTRL),
                                  ch('z', MOD_CTRL)}},
        // cursor and editing keys, CSI and SS3
        {"\x1b[A\x1b[B\x1b[C\x1b[D",
         {key(KeyCode::Up), key(KeyCode::Down), key(KeyCode::Right), key(KeyCode::Left)}},
        {"\x1bOA\x1bOB\x1bOC\x1bOD",
         {key(KeyCode::Up), key(KeyCode::Down), key(KeyCode::Right), key(KeyCode::Left)}},
        {"\x1b[H\x1b[F\x1bOH\x1bOF\x1b[1~\x1b[4~\x1b[7~\x1b[8~",
         {key(KeyCode::Home), key(KeyCode::End), key(KeyCode::Home), key(KeyCode::End), key(KeyCode::Home),
          key(KeyCode::End), key(KeyCode::Home), key(KeyCode::End)}},
        {"\x1b[2~\x1b[3~\x1b[5~\x1b[6~",
         {key(KeyCode::Insert), key(KeyCode::Delete), key(KeyCode::PageUp), key(KeyCode::PageDown)}},
        // function keys
        {"\x1bOP\x1bOQ\x1bOR\x1bOS", {fn(1), fn(2), fn(3), fn(4)}},
        {"\x1b[11~\x1b[12~\x1b[13~\x1b[14~\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~\x1b[23~\x1b[24~",
         {fn(1), fn(2), fn(3), fn(4), fn(5), fn(6), fn(7), fn(8), fn(9), fn(10), fn(11), fn(12)}},
        {"\x1b[[A\x1b[[E", {fn(1), fn(5)}},
        // modifiers
        {"\x1b[1;2A\x1b[1;3B\x1b[1;5C\x1b[1;6D\x1b[1;8H",
         {key(KeyCode::Up, MOD_SHIFT), key(KeyCode::Down, MOD_ALT), key(KeyCode::Right, MOD_CTRL),
          key(KeyCode::Left, MOD_CTRL | MOD_SHIFT), key(KeyCode::Home, MOD_CTRL | MOD_ALT | MOD_SHIFT)}},
        {"\x1b[1;5P\x1b[15;2~\x1b[3;5~", {fn(1, MOD_CTRL), fn(5, MOD_SHIFT), key(KeyCode::Delete, MOD_CTRL)}},
        {"\x1bq\x1b\x03\x1b\r\x1b\xC3\xA9",
         {ch('q', MOD_ALT), ch('c', MOD_CTRL | MOD_ALT), key(KeyCode::Enter, MOD_ALT), ch(U'é', MOD_ALT)}},
        {"\x1b[", {ch('[', MOD_ALT)}},
        {"\x1bO", {ch('O', MOD_ALT)}},
        // repeat and release kinds
        {"\x1b[1;1:3A\x1b[97;5:2u\x1b[13u",
         {with_kind(key(KeyCode::Up), KeyKind::Release), with_kind(ch('a', MOD_CTRL), KeyKind::Repeat),
          key(KeyCode::Enter)}},
        // garbage is dropped and what follows survives
        {"x\x1b[?1;2$yz", {ch('x'), ch('z')}},
        {"a\x1b[<0;3;4Mb", {ch('a'), ch('b')}},
        // mouse reports, from a terminal left in mouse mode: never keys, whatever their bytes
        {"a\x1b[M q!b", {ch('a'), ch('b')}},               // X10: a click at column 81 is 'q'
        {"\x1b[M#pc\x1b[M`sr\x1b[M\xE0\xFF\xFFz", {ch('z')}},  // release, wheel, far corner
        {"\x1b[M q", {}},                                  // cut short, then idle
        {"\x1b[<0;81;5M\x1b[<0;81;5m\x1b[<64;1;1Mx", {ch('x')}},  // SGR press, release, wheel
        {"\x1b[32;81;5M\x1b[35;113;2Mr", {ch('r')}},       // urxvt
        {"\x1b[99~q\x1b[200~p", {ch('q'), ch('p')}},
        {"\x1b[1;5\x1b[B", {key(KeyCode::Down)}},
        {"\x1b[12\x03", {ch('c', MOD_CTRL)}},
        {"\x1bO\x1b[A", {ch('O', MOD_ALT), key(KeyCode::Up)}},
        {"\x1bOz\x1b[1;5", {}},  // unknown, then cut short and idle
        // late replies to another program's queries: strings, never keys
        {"\x1b]11;rgb:0000/0000/0000\x07j", {ch('j')}},
        {"\x1b]10;rgb:ffff/ffff/ffff\x1b\\k", {ch('k')}},
        {"\x1bP+q544e\x1b\\\x1b_Gi=1;OK\x1b\\\x1b^pm\x1b\\\x1bXsos\x1b\\", {}},
        {"\x1b]2;cut\x1b[A", {key(KeyCode::Up)}},  // broken off by the next sequence
        {"\x1b]", {ch(']', MOD_ALT)}},
        {"\x1bP", {ch('P', MOD_ALT)}},
        {"\x1b]52;c;unterminated", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(decode_whole(c.bytes)), describe(c.want)) << "whole: " << testing::PrintToString(c.bytes);
        EXPECT_EQ(describe(decode_bytewise(c.bytes)), describe(c.want))
            << "byte by byte: " << testing::PrintToString(c.bytes);
    }
}

// A terminal left in a mode that reports keys by code point (CSI-u, or xterm's CSI 27;m;c~) must
// give what the same key gives in the legacy encoding: Shift+q is Q, not q (which quits).
TEST(KeyDecoder, KeysByCodePointGiveWhatTheLegacyEncodingGives) {
    struct Case {
        std::string bytes;
        std::vector<KeyEvent> want;
    };
    const Case cases[] = {
        {"\x1b[113u", {ch('q')}},
        // Shift with a letter: the upper-case letter, whether or not the shifted key or the text is reported
        {"\x1b[113;2u", {ch('Q')}},
        {"\x1b[113:81;2u", {ch('Q')}},
        {"\x1b[113;2;81u", {ch('Q')}},
        {"\x1b[81;2u", {ch('Q')}},  // xterm reports the shifted character
        {"\x1b[27;2;81~", {ch('Q')}},
        {"\x1b[99;2u\x1b[112;2u", {ch('C'), ch('P')}},
        {"\x1b[113;65u\x1b[113;66u", {ch('Q'), ch('q')}},  // Caps Lock, then Caps Lock and Shift
        {"\x1b[113;129u", {ch('q')}},                       // Num Lock changes nothing
        // Ctrl gives the control character, which has no case; Alt (or Meta) puts ESC in front
        {"\x1b[113;5u\x1b[113;6u\x1b[27;5;113~", {ch('q', MOD_CTRL), ch('q', MOD_CTRL), ch('q', MOD_CTRL)}},
        {"\x1b[113;3u\x1b[113;33u\x1b[113;4u", {ch('q', MOD_ALT), ch('q', MOD_ALT), ch('Q', MOD_ALT)}},
        {"\x1b[99;7u", {ch('c', MOD_CTRL | MOD_ALT)}},
        {"\x1b[105;5u\x1b[91;5u\x1b[109;5u\x1b[104;5u",
         {key(KeyCode::Tab), key(KeyCode::Esc), key(KeyCode::Enter), key(KeyCode::Backspace)}},
        {"\x1b[32;5u\x1b[50;5u\x1b[51;5u", {ch(' ', MOD_CTRL), ch(' ', MOD_CTRL), key(KeyCode::Esc)}},
        {"\x1b[45;5u\x1b[61;5u", {ch('-'), ch('=')}},  // Ctrl leaves these as they are
        // keys of their own
        {"\x1b[9;2u\x1b[9;5u", {key(KeyCode::BackTab), key(KeyCode::Tab)}},
        {"\x1b[13;2u\x1b[13;3u\x1b[27;2u\x1b[127;5u\x1b[32;2u",
         {key(KeyCode::Enter), key(KeyCode::Enter, MOD_ALT), key(KeyCode::Esc), key(KeyCode::Backspace), ch(' ')}},
        // Shift with a digit or a sign types what the layout says: only the shifted key or the text tells
        {"\x1b[45;2u\x1b[61;2u\x1b[233;2u", {}},
        {"\x1b[45:95;2u\x1b[61:43;2u\x1b[61;2;43u\x1b[233:201;2u", {ch('_'), ch('+'), ch('+'), ch(U'É')}},
        // kinds survive; keypad and media keys (private-use code points) are not mapped
        {"\x1b[113;2:3u\x1b[113;1:2u", {with_kind(ch('Q'), KeyKind::Release), with_kind(ch('q'), KeyKind::Repeat)}},
        {"\x1b[57399u\x1b[57428;2ux", {ch('x')}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(decode_whole(c.bytes)), describe(c.want)) << "whole: " << testing::PrintToString(c.bytes);
        EXPECT_EQ(describe(decode_bytewise(c.bytes)), describe(c.want))
            << "byte by byte: " << testing::PrintToString(c.bytes);
    }
}

TEST(KeyDecoder, LoneEscWaitsForIdleAndDoesNotSwallowTheNextKey) {
    KeyDecoder d;
    d.feed("\x1b");
    EXPECT_EQ(d.next(), std::nullopt);
    EXPECT_TRUE(d.pending());
    EXPECT_EQ(d.next(true), key(KeyCode::Esc));
    d.feed("q");
    EXPECT_EQ(d.next(), ch('q'));  // a plain q: the Esc was already given out
    EXPECT_FALSE(d.pending());
}
