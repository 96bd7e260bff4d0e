// The key decoder: terminal input is whatever the terminal, a paste or a stray program sends.
// However the bytes are split into reads, the same keys come out; every key is well-formed; and
// once input goes idle nothing stays buffered.
#include <vector>

#include "harness.hpp"
#include "tui/keys.hpp"

using namespace tui;

namespace {

void check_key(const KeyEvent& k) {
    FUZZ_CHECK(k.code <= KeyCode::F);
    FUZZ_CHECK(k.mods <= (MOD_SHIFT | MOD_CTRL | MOD_ALT));
    FUZZ_CHECK(k.kind <= KeyKind::Release);
    if (k.code == KeyCode::Char) {
        FUZZ_CHECK(k.ch >= 0x20 && k.ch != 0x7F && k.ch <= 0x10FFFF && !(k.ch >= 0xD800 && k.ch <= 0xDFFF));
    } else {
        FUZZ_CHECK(k.ch == 0);
    }
    FUZZ_CHECK((k.code == KeyCode::F) == (k.fn != 0));
    FUZZ_CHECK(k.fn <= 12);
}

void drain(KeyDecoder& d, bool idle, std::vector<KeyEvent>& out, size_t fed) {
    while (auto k = d.next(idle)) {
        check_key(*k);
        out.push_back(*k);
        // Every key takes at least one byte: no decoder state makes keys out of nothing.
        FUZZ_CHECK(out.size() <= fed);
    }
}

// An unfinished CSI sequence is given up past a length limit while it waits for its end, so
// split reads may differ from one read when the input holds such a monster.
bool has_overlong_csi(std::string_view s) {
    for (size_t p = s.find("\x1b["); p != std::string_view::npos; p = s.find("\x1b[", p + 1)) {
        size_t i = p + 2;
        while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x3f) ++i;
        if (i - p > 200) return true;
    }
    return false;
}

}  // namespace

void fuzz_keys(const uint8_t* data, size_t size) {
    FuzzInput in{data, size};
    uint8_t seed = in.byte();
    std::string_view bytes = in.rest();

    std::vector<KeyEvent> whole;
    {
        KeyDecoder d;
        d.feed(bytes);
        drain(d, false, whole, bytes.size());
        drain(d, true, whole, bytes.size());
        FUZZ_CHECK(!d.pending());
    }

    // The same bytes in reads of 1 to 8 bytes, the pattern drawn from the seed.
    std::vector<KeyEvent> split;
    std::vector<KeyEvent> idle_each;
    {
        KeyDecoder d, e;
        uint32_t r = seed * 2654435761u + 1;
        for (size_t pos = 0; pos < bytes.size();) {
            r = r * 1103515245u + 12345u;
            size_t n = std::min<size_t>(1 + (r >> 16) % 8, bytes.size() - pos);
            d.feed(bytes.substr(pos, n));
            e.feed(bytes.substr(pos, n));
            pos += n;
            drain(d, false, split, pos);
            // Input going idle after every read: anything goes, as long as keys stay sane.
            drain(e, (seed & 1) != 0, idle_each, pos);
            if (seed & 1) FUZZ_CHECK(!e.pending());
        }
        drain(d, true, split, bytes.size());
        drain(e, true, idle_each, bytes.size());
        FUZZ_CHECK(!d.pending() && !e.pending());
    }
    if (!has_overlong_csi(bytes)) FUZZ_CHECK(split == whole);
}
