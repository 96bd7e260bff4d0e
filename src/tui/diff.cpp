#include "tui/diff.hpp"

#include "base/number.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace tui {

namespace {

constexpr std::string_view RESET_SGR = "\x1b[0m";
constexpr std::string_view CLEAR_SCREEN = "\x1b[2J";
// A scrolling region left by someone else would turn the writer's line feeds into scrolls.
constexpr std::string_view RESET_MARGINS = "\x1b[r";

// Up to this many unchanged cells between the cursor and the next change are written again
// rather than skipped: a cursor move would cost more bytes.
constexpr unsigned MAX_REWRITTEN_GAP = 4;
// The bytes of a cursor move besides its numbers: ESC [ ; H to a place, ESC [ C or D sideways.
constexpr unsigned CUP_BYTES = 4;
constexpr unsigned STEP_BYTES = 3;

unsigned digit_count(unsigned v) {
    unsigned n = 1;
    while (v >= 10) v /= 10, ++n;
    return n;
}

struct Pen {
    Color fg = Color::Default;
    Color bg = Color::Default;
    uint8_t mods = 0;
    friend bool operator==(const Pen&, const Pen&) = default;
};

Pen pen_of(const Cell& c) { return Pen{c.fg, c.bg, c.mods}; }

struct ModCode {
    uint8_t bit;
    unsigned code;
};
constexpr ModCode MOD_CODES[] = {{BOLD, 1}, {DIM, 2}, {ITALIC, 3}, {UNDERLINED, 4}, {REVERSED, 7}};

// Emits cells, tracking what the terminal has in force so that only differences are sent.
// It starts from the default attributes with the cursor position unknown, and it leaves the
// default attributes in force, so nothing leaks into the next frame or the shell.
class CellWriter {
public:
    explicit CellWriter(std::string& out) : out_(out) {}

    void put(uint16_t x, uint16_t y, const Cell& cell, std::string_view sym, uint8_t width) {
        move_to(x, y);
        set_pen(pen_of(cell));
        out_.append(sym);
        col_ = x + width;
    }

    // The unchanged cells between the cursor and (x, y) on its row, when rewriting them is
    // shorter than a cursor move and leaves the screen as it is.
    bool can_fill_to(const Buffer& next, uint16_t x, uint16_t y) const {
        if (row_ != y || col_ < 0 || col_ >= x) return false;
        unsigned gap = x - static_cast<unsigned>(col_);
        if (gap > MAX_REWRITTEN_GAP) return false;
        for (unsigned i = 0; i < gap; ++i) {
            const Cell& c = next.at(static_cast<uint16_t>(col_ + i), y);
            if (c.width != 1 || c.len != 1 || !(pen_of(c) == pen_)) return false;
        }
        return true;
    }

    void fill_to(const Buffer& next, uint16_t x, uint16_t y) {
        for (auto cx = static_cast<uint16_t>(col_); cx < x; ++cx) out_.append(next.at(cx, y).symbol());
        col_ = x;
    }

    void finish() {
        if (!(pen_ == Pen{})) out_.append(RESET_SGR);
        pen_ = Pen{};
    }

private:
    void move_to(uint16_t x, uint16_t y) {
        if (row_ == y && col_ == x) return;
        const unsigned row = y + 1u;
        const unsigned col = x + 1u;
        const unsigned cup_cost = CUP_BYTES + digit_count(row) + digit_count(col);
        // CR first: after the last column the terminal holds a pending wrap, which CR clears.
        if (row_ >= 0 && y == row_ + 1 && x == 0) {
            out_.append("\r\n");
        } else if (row_ == y && col_ >= 0) {
            const bool forward = x > col_;
            const unsigned n = forward ? x - static_cast<unsigned>(col_) : static_cast<unsigned>(col_) - x;
            const unsigned rel_cost = STEP_BYTES + (n > 1 ? digit_count(n) : 0);
            if (rel_cost < cup_cost) {
                out_.append("\x1b[");
                if (n > 1) base::append_decimal(out_, n);
                out_.push_back(forward ? 'C' : 'D');
            } else {
                cup(row, col);
            }
        } else {
            cup(row, col);
        }
        row_ = y;
        col_ = x;
    }

    void cup(unsigned row, unsigned col) {
        out_.append("\x1b[");
        if (row != 1 || col != 1) {
            base::append_decimal(out_, row);
            out_.push_back(';');
            base::append_decimal(out_, col);
        }
        out_.push_back('H');
    }

    void set_pen(const Pen& want) {
        if (want == pen_) return;
        out_.append("\x1b[");
        bool first = true;
        auto param = [&](unsigned v) {
            if (!first) out_.push_back(';');
            base::append_decimal(out_, v);
            first = false;
        };
        auto colour = [&](unsigned base, Color c) {
            if (c == Color::Default) {
                param(base + 9);
            } else {
                param(base + 8);
                param(5);
                param(static_cast<unsigned>(c));
            }
        };
        // No single code removes one attribute on every terminal: reset, then re-apply.
        const bool removing = (pen_.mods & ~want.mods) != 0;
        if (removing) {
            param(0);
            pen_ = Pen{};
        }
        for (const auto& m : MOD_CODES)
            if ((want.mods & m.bit) && !(pen_.mods & m.bit)) param(m.code);
        if (want.fg != pen_.fg) colour(30, want.fg);
        if (want.bg != pen_.bg) colour(40, want.bg);
        out_.push_back('m');
        pen_ = want;
    }

    std::string& out_;
    Pen pen_{};
    int row_ = -1;  // -1: unknown
    int col_ = -1;
};

// Cell equality with the common single-byte symbol compared inline: this runs for every cell
// of every frame.
bool same_cell(const Cell& a, const Cell& b) {
    if (a.len != b.len || a.width != b.width || a.fg != b.fg || a.bg != b.bg || a.mods != b.mods) return false;
    if (a.len == 1) return a.sym[0] == b.sym[0];
    return std::memcmp(a.sym, b.sym, a.len) == 0;
}

// The first index from `i` on where the two frames differ. Kept out of line so that the
// scan, which visits every cell, runs in registers apart from the writing code.
[[gnu::noinline]] std::size_t next_change(const Cell* next, const Cell* prev, std::size_t i, std::size_t count) {
    while (i < count && same_cell(next[i], prev[i])) ++i;
    return i;
}

// A band of rows that moved up or down as a whole since the last frame (a sorted list in which
// one row changed places) is cheaper to shift on the terminal than to write again: lines
// inserted or deleted inside a scrolling region move every line below them at once.
struct RowShift {
    uint16_t top = 0;     // the region, first and last row
    uint16_t bottom = 0;
    int by = 0;           // rows the content moves: down when positive
};

constexpr uint64_t HASH_MULTIPLIER = 0x9E3779B97F4A7C15ull;  // 2^64 over the golden ratio

// One multiply per cell: the first four symbol bytes and the attributes make one word.
uint64_t row_hash(const Cell* row, uint16_t width) {
    uint64_t h = 0;
    for (uint16_t x = 0; x < width; ++x) {
        const Cell& c = row[x];
        uint32_t head = 0;
        std::memcpy(&head, c.sym, 4);  // bytes past len may be stale: masked off
        if (c.len < 4) head &= (1u << (8 * c.len)) - 1;
        uint64_t v = head | uint64_t(c.len | c.width << 4) << 32 | uint64_t(static_cast<uint8_t>(c.fg)) << 40 |
                     uint64_t(static_cast<uint8_t>(c.bg)) << 48 | uint64_t(c.mods) << 56;
        h = (h ^ v) * HASH_MULTIPLIER;
        h ^= h >> 32;
        for (uint8_t i = 4; i < c.len; ++i) h = (h ^ static_cast<uint8_t>(c.sym[i])) * HASH_MULTIPLIER;
    }
    return h;
}

// Out of line for the same reason as next_change: it runs over every row of every frame.
[[gnu::noinline]] bool same_row(const Cell* a, const Cell* b, uint16_t width) {
    for (uint16_t x = 0; x < width; ++x)
        if (!same_cell(a[x], b[x])) return false;
    return true;
}

// What the cell writer pays to reach a change after a longer gap, about (a full cursor move).
constexpr std::size_t CURSOR_MOVE_COST = 8;
// Farther than any row is wide: the first change of a row always pays for a move.
constexpr unsigned NO_CHANGE_YET = 1u << 20;

// About how many bytes turn row `from` into row `to`: the changed symbols, plus a cursor move
// for each stretch of them.
std::size_t row_cost(const Cell* from, const Cell* to, uint16_t width) {
    std::size_t cost = 0;
    unsigned since_change = NO_CHANGE_YET;
    for (uint16_t x = 0; x < width; ++x) {
        if (same_cell(from[x], to[x])) {
            ++since_change;
            continue;
        }
        if (since_change > MAX_REWRITTEN_GAP) cost += CURSOR_MOVE_COST;
        cost += to[x].len;
        since_change = 0;
    }
    return cost;
}

constexpr std::size_t SHIFT_OVERHEAD = 24;  // region, cursor, insert or delete, region reset
// A shift must spare at least this many rows from being rewritten to be worth trying.
constexpr std::size_t MIN_SPARED_ROWS = 2;
// Each check walks its band twice; the few that spare the most rows are enough to check.
constexpr std::size_t MAX_CHECKED_SHIFTS = 3;

// Two frames of the same whole screen, row by row: which rows changed and a hash of each.
struct FrameRows {
    const Cell* prev = nullptr;
    const Cell* next = nullptr;
    uint16_t width = 0;
    uint16_t height = 0;
    std::vector<bool> changed;
    std::vector<uint64_t> prev_hash, next_hash;
    std::vector<Cell> blank_row;  // what a line opened by a shift shows

    const Cell* prev_row(int y) const { return prev + std::size_t(y) * width; }
    const Cell* next_row(int y) const { return next + std::size_t(y) * width; }
};

// The rows of the two frames, when enough of them changed for a shift to be worth looking for.
std::optional<FrameRows> compare_rows(const Buffer& prev, const Buffer& next) {
    const Rect area = next.area();
    const uint16_t w = area.width, h = area.height;
    // Lines move across the whole width of the terminal, so only a buffer that is the whole
    // screen from its first row may be shifted; and a shift leaves at least one row to rewrite.
    if (prev.area() != area || area.x != 0 || area.y != 0 || h < MIN_SPARED_ROWS + 1 || w == 0)
        return std::nullopt;
    FrameRows rows;
    rows.prev = prev.cells().data();
    rows.next = next.cells().data();
    rows.width = w;
    rows.height = h;

    rows.changed.resize(h);
    std::size_t changed_rows = 0;
    for (int y = 0; y < h; ++y) {
        rows.changed[y] = !same_row(rows.prev_row(y), rows.next_row(y), w);
        changed_rows += rows.changed[y];
    }
    if (changed_rows < MIN_SPARED_ROWS) return std::nullopt;
    rows.prev_hash.resize(h);
    rows.next_hash.resize(h);
    for (int y = 0; y < h; ++y) {
        rows.prev_hash[y] = row_hash(rows.prev_row(y), w);
        rows.next_hash[y] = rows.changed[y] ? row_hash(rows.next_row(y), w) : rows.prev_hash[y];
    }
    rows.blank_row.resize(w);
    return rows;
}

struct Candidate {
    RowShift shift;
    std::size_t spared = 0;  // changed rows it would spare from being rewritten
};

// For each distance, the longest-reaching run of rows that now show what `by` rows away showed
// before (by the hashes); the ones that spare the most rows first.
std::vector<Candidate> shift_candidates(const FrameRows& rows) {
    const int h = rows.height;
    std::vector<Candidate> candidates;
    for (int by = -(h - 1); by <= h - 1; ++by) {
        if (by == 0) continue;
        Candidate best;
        int run_start = -1;
        std::size_t spared = 0;
        for (int y = 0; y <= h; ++y) {
            const int src = y - by;
            const bool match = y < h && src >= 0 && src < h && rows.next_hash[y] == rows.prev_hash[src];
            if (match) {
                if (run_start < 0) run_start = y, spared = 0;
                spared += rows.changed[y];
                continue;
            }
            if (run_start >= 0 && spared > best.spared) {
                const int a = run_start, b = y - 1;
                best.spared = spared;
                best.shift = by > 0 ? RowShift{uint16_t(a - by), uint16_t(b), by} : RowShift{uint16_t(a), uint16_t(b - by), by};
            }
            run_start = -1;
        }
        if (best.spared >= MIN_SPARED_ROWS) candidates.push_back(best);
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& x, const Candidate& y) { return x.spared > y.spared; });
    if (candidates.size() > MAX_CHECKED_SHIFTS) candidates.resize(MAX_CHECKED_SHIFTS);
    return candidates;
}

// The bytes that shift `s` saves, its own sequence paid for; 0 when it saves nothing.
std::size_t shift_saving(const FrameRows& rows, const RowShift& s) {
    const uint16_t w = rows.width;
    std::size_t before = 0, after = 0;
    for (int y = s.top; y <= s.bottom; ++y) {
        const int src = y - s.by;
        const bool moved = src >= s.top && src <= s.bottom;
        const Cell* shown = moved ? rows.prev_row(src) : rows.blank_row.data();
        before += row_cost(rows.prev_row(y), rows.next_row(y), w);
        after += row_cost(shown, rows.next_row(y), w);
        // A hash collision would only cost bytes, never correctness, but make sure anyway
        // that the rows counted as spared really match.
        if (moved && rows.next_hash[y] == rows.prev_hash[src] && !same_row(shown, rows.next_row(y), w)) return 0;
    }
    if (after + SHIFT_OVERHEAD >= before) return 0;
    return before - after - SHIFT_OVERHEAD;
}

// The shift that saves the most bytes, if any saves enough to be worth its own sequence.
std::optional<RowShift> find_shift(const Buffer& prev, const Buffer& next) {
    const std::optional<FrameRows> rows = compare_rows(prev, next);
    if (!rows) return std::nullopt;
    std::optional<RowShift> chosen;
    std::size_t chosen_saving = 0;
    for (const Candidate& c : shift_candidates(*rows)) {
        const std::size_t saving = shift_saving(*rows, c.shift);
        if (saving > chosen_saving) chosen = c.shift, chosen_saving = saving;
    }
    return chosen;
}

// Shifts the rows on the terminal, and in `shown` (what the terminal shows), with insert-line or
// delete-line inside a scrolling region: both are known to every terminal of the VT100 family.
// It runs before any cell of the frame, so the default attributes are in force and the lines it
// opens are blanks with the default background.
void write_shift(const RowShift& s, Buffer& shown, std::string& out) {
    const Rect area = shown.area();
    // The region is always set: whatever else ran on this terminal may have left one behind.
    const bool whole = s.top == 0 && s.bottom + 1 == area.height;
    if (whole) {
        out.append(RESET_MARGINS);
    } else {
        out.append("\x1b[");
        base::append_decimal(out, s.top + 1u);
        out.push_back(';');
        base::append_decimal(out, s.bottom + 1u);
        out.push_back('r');
    }
    out.append("\x1b[");
    base::append_decimal(out, s.top + 1u);
    out.push_back('H');
    out.append("\x1b[");
    const unsigned count = static_cast<unsigned>(s.by > 0 ? s.by : -s.by);
    if (count > 1) base::append_decimal(out, count);
    out.push_back(s.by > 0 ? 'L' : 'M');
    if (!whole) out.append(RESET_MARGINS);

    const uint16_t w = area.width;
    auto row = [&](int y) { return &shown.at(area.x, static_cast<uint16_t>(area.y + y)); };
    if (s.by > 0) {
        for (int y = s.bottom; y >= s.top + s.by; --y) std::copy_n(row(y - s.by), w, row(y));
        for (int y = s.top; y < s.top + s.by; ++y) std::fill_n(row(y), w, Cell{});
    } else {
        for (int y = s.top; y <= s.bottom + s.by; ++y) std::copy_n(row(y - s.by), w, row(y));
        for (int y = s.bottom + s.by + 1; y <= s.bottom; ++y) std::fill_n(row(y), w, Cell{});
    }
}

// `prev` null: every cell is written.
void write_cells(const Buffer* prev, const Buffer& next, std::string& out) {
    const Rect area = next.area();
    if (prev && prev->area() != area) prev = nullptr;
    CellWriter w(out);
    const Cell* cells = next.cells().data();
    const Cell* old = prev ? prev->cells().data() : nullptr;
    const std::size_t count = next.cells().size();
    for (std::size_t i = 0; i < count; ++i) {
        if (old && (i = next_change(cells, old, i, count)) == count) break;
        const Cell& c = cells[i];
        const auto col = static_cast<uint16_t>(i % area.width);
        const auto x = static_cast<uint16_t>(area.x + col);
        const auto y = static_cast<uint16_t>(area.y + i / area.width);
        std::string_view sym = c.len ? c.symbol() : std::string_view(" ");
        uint8_t width = 1;
        if (c.is_continuation()) {
            // Drawn with its head; one without a head shows as a blank.
            if (col > 0 && cells[i - 1].width == 2) continue;
            sym = " ";
        } else if (c.width == 2) {
            if (col + 1 < area.width) {
                width = 2;
            } else {
                sym = " ";  // half a character cannot be shown
            }
        }
        if (w.can_fill_to(next, x, y)) w.fill_to(next, x, y);
        w.put(x, y, c, sym, width);
    }
    w.finish();
}

// The one path of every frame. `shown` is what the screen shows, or null when that is unknown.
// A shift is applied to `writable` (`shown` itself) when the caller lets it change, else to a copy.
void encode(const Buffer* shown, Buffer* writable, const Buffer& next, std::string& out) {
    if (!shown) {
        // Erase with the default background, whatever the screen was left with.
        out.append(RESET_SGR);
        out.append(RESET_MARGINS);
        out.append(CLEAR_SCREEN);
        write_cells(nullptr, next, out);
        return;
    }
    Buffer copy;
    if (auto shift = find_shift(*shown, next)) {
        if (!writable) writable = &(copy = *shown);
        write_shift(*shift, *writable, out);
        shown = writable;
    }
    write_cells(shown, next, out);
}

}  // namespace

void diff_into(const Buffer& prev, const Buffer& next, std::string& out) { encode(&prev, nullptr, next, out); }

void encode_frame(Buffer* shown, const Buffer& next, std::string& out) { encode(shown, shown, next, out); }

}  // namespace tui
