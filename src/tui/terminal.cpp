#include "tui/terminal.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/number.hpp"

namespace tui {

namespace {

constexpr std::string_view SYNC_BEGIN = "\x1b[?2026h";
constexpr std::string_view SYNC_END = "\x1b[?2026l";
constexpr std::string_view HIDE_CURSOR = "\x1b[?25l";
constexpr std::string_view SHOW_CURSOR = "\x1b[?25h";
constexpr std::string_view RESET_SGR = "\x1b[0m";
constexpr std::string_view CLEAR_SCREEN = "\x1b[2J";
// A scrolling region left by someone else would turn the writer's line feeds into scrolls.
constexpr std::string_view RESET_MARGINS = "\x1b[r";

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
        if (gap > 4) return false;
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
        const unsigned cup_cost = 4 + digit_count(row) + digit_count(col);
        // CR first: after the last column the terminal holds a pending wrap, which CR clears.
        if (row_ >= 0 && y == row_ + 1 && x == 0) {
            out_.append("\r\n");
        } else if (row_ == y && col_ >= 0) {
            const bool forward = x > col_;
            const unsigned n = forward ? x - static_cast<unsigned>(col_) : static_cast<unsigned>(col_) - x;
            const unsigned rel_cost = 3 + (n > 1 ? digit_count(n) : 0);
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
        h = (h ^ v) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 32;
        for (uint8_t i = 4; i < c.len; ++i) h = (h ^ static_cast<uint8_t>(c.sym[i])) * 0x9E3779B97F4A7C15ull;
    }
    return h;
}

bool same_row(const Cell* a, const Cell* b, uint16_t width) {
    for (uint16_t x = 0; x < width; ++x)
        if (!same_cell(a[x], b[x])) return false;
    return true;
}

// About how many bytes turn row `from` into row `to`: the changed symbols, plus a cursor move
// for each stretch of them.
std::size_t row_cost(const Cell* from, const Cell* to, uint16_t width) {
    std::size_t cost = 0;
    int since_change = 1 << 20;
    for (uint16_t x = 0; x < width; ++x) {
        if (same_cell(from[x], to[x])) {
            ++since_change;
            continue;
        }
        if (since_change > 4) cost += 8;
        cost += to[x].len;
        since_change = 0;
    }
    return cost;
}

constexpr std::size_t SHIFT_OVERHEAD = 24;  // region, cursor, insert or delete, region reset

// The shift that saves the most bytes, if any saves enough to be worth its own sequence.
std::optional<RowShift> find_shift(const Buffer& prev, const Buffer& next) {
    const Rect area = next.area();
    const uint16_t w = area.width, h = area.height;
    // Lines move across the whole width of the terminal, so only a buffer that is the whole
    // screen from its first row may be shifted.
    if (prev.area() != area || area.x != 0 || area.y != 0 || h < 3 || w == 0) return std::nullopt;
    const Cell* p = prev.cells().data();
    const Cell* n = next.cells().data();
    auto prow = [&](int y) { return p + std::size_t(y) * w; };
    auto nrow = [&](int y) { return n + std::size_t(y) * w; };

    std::vector<bool> changed(h);
    std::size_t changed_rows = 0;
    for (int y = 0; y < h; ++y) {
        changed[y] = !same_row(prow(y), nrow(y), w);
        changed_rows += changed[y];
    }
    if (changed_rows < 2) return std::nullopt;
    std::vector<uint64_t> ph(h), nh(h);
    for (int y = 0; y < h; ++y) {
        ph[y] = row_hash(prow(y), w);
        nh[y] = changed[y] ? row_hash(nrow(y), w) : ph[y];
    }

    // For each distance, the longest-reaching run of rows that now show what `by` rows away
    // showed before, counted in rows it would spare from being rewritten.
    struct Candidate {
        RowShift shift;
        std::size_t spared = 0;
    };
    std::vector<Candidate> candidates;
    for (int by = -(h - 1); by <= h - 1; ++by) {
        if (by == 0) continue;
        Candidate best;
        int run_start = -1;
        std::size_t spared = 0;
        for (int y = 0; y <= h; ++y) {
            const int src = y - by;
            const bool match = y < h && src >= 0 && src < h && nh[y] == ph[src];
            if (match) {
                if (run_start < 0) run_start = y, spared = 0;
                spared += changed[y];
                continue;
            }
            if (run_start >= 0 && spared > best.spared) {
                const int a = run_start, b = y - 1;
                best.spared = spared;
                best.shift = by > 0 ? RowShift{uint16_t(a - by), uint16_t(b), by} : RowShift{uint16_t(a), uint16_t(b - by), by};
            }
            run_start = -1;
        }
        if (best.spared >= 2) candidates.push_back(best);
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& x, const Candidate& y) { return x.spared > y.spared; });
    if (candidates.size() > 3) candidates.resize(3);

    const std::vector<Cell> blank_row(w);
    std::optional<RowShift> chosen;
    std::size_t chosen_saving = 0;
    for (const Candidate& c : candidates) {
        const RowShift& s = c.shift;
        std::size_t before = 0, after = 0;
        bool verified = true;
        for (int y = s.top; y <= s.bottom && verified; ++y) {
            const int src = y - s.by;
            const bool moved = src >= s.top && src <= s.bottom;
            const Cell* shown = moved ? prow(src) : blank_row.data();
            before += row_cost(prow(y), nrow(y), w);
            after += row_cost(shown, nrow(y), w);
            // A hash collision would only cost bytes, never correctness, but make sure anyway
            // that the rows counted as spared really match.
            if (moved && nh[y] == ph[src] && !same_row(shown, nrow(y), w)) verified = false;
        }
        if (!verified || after + SHIFT_OVERHEAD >= before) continue;
        const std::size_t saving = before - after - SHIFT_OVERHEAD;
        if (saving > chosen_saving) chosen = s, chosen_saving = saving;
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

}  // namespace

void diff_into(const Buffer& prev, const Buffer& next, std::string& out) {
    if (auto shift = find_shift(prev, next)) {
        Buffer shown = prev;
        write_shift(*shift, shown, out);
        write_cells(&shown, next, out);
    } else {
        write_cells(&prev, next, out);
    }
}

Terminal::Terminal(int fd) : fd_(fd) {
    Rect area = query_size();
    current_.resize(area);
    previous_.resize(area);
}

Terminal::Terminal(int fd, Rect fixed_size) : fd_(fd), fixed_(true), fixed_size_(fixed_size) {
    current_.resize(fixed_size);
    previous_.resize(fixed_size);
}

Terminal::~Terminal() {
    if (!cursor_hidden_) return;
    try {
        show_cursor();
    } catch (const std::exception& e) {
        try {
            std::string msg = fmt::format("Failed to show the cursor: {}\n", e.what());
            std::fputs(msg.c_str(), stderr);
        } catch (...) {
        }
    }
}

Rect Terminal::query_size() const {
    if (fixed_) return fixed_size_;
    winsize ws{};
    if (::ioctl(fd_, TIOCGWINSZ, &ws) < 0)
        throw std::system_error(errno, std::generic_category(), "Failed to read the terminal size");
    return Rect{0, 0, ws.ws_col, ws.ws_row};
}

Buffer& Terminal::begin_frame() {
    Rect area = query_size();
    if (area != current_.area()) {
        current_.resize(area);
        previous_.resize(area);
        full_redraw_ = true;
    }
    current_.reset();
    return current_;
}

void Terminal::end_frame() {
    out_.clear();
    out_.append(SYNC_BEGIN);
    const bool full = full_redraw_;
    if (full) {
        // Erase with the default background, whatever the screen was left with.
        out_.append(RESET_SGR);
        out_.append(RESET_MARGINS);
        out_.append(CLEAR_SCREEN);
    }
    const std::size_t before_cells = out_.size();
    if (full) {
        write_cells(nullptr, current_, out_);
    } else {
        // previous_ is what the screen shows; after a shift it shows the shifted rows.
        if (auto shift = find_shift(previous_, current_)) write_shift(*shift, previous_, out_);
        write_cells(&previous_, current_, out_);
    }
    const bool hide = full || !cursor_hidden_;
    if (!hide && out_.size() == before_cells) {
        out_.clear();
        return;
    }
    if (hide) out_.append(HIDE_CURSOR);
    out_.append(SYNC_END);
    // Until the frame is out the screen's content is uncertain.
    full_redraw_ = true;
    write_all(out_);
    full_redraw_ = false;
    if (hide) cursor_hidden_ = true;
    std::swap(current_, previous_);
}

void Terminal::show_cursor() {
    write_all(SHOW_CURSOR);
    cursor_hidden_ = false;
}

void Terminal::write_all(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pfd{fd_, POLLOUT, 0};
            int r = ::poll(&pfd, 1, -1);
            if (r < 0 && errno != EINTR)
                throw std::system_error(errno, std::generic_category(), "Failed to write to the terminal");
            if (r > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(pfd.revents & POLLOUT))
                throw std::system_error(EIO, std::generic_category(), "Failed to write to the terminal");
            continue;
        }
        throw std::system_error(n == 0 ? EIO : errno, std::generic_category(), "Failed to write to the terminal");
    }
}

void Terminal::invalidate() { full_redraw_ = true; }

}  // namespace tui
