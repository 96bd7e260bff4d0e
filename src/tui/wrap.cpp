#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "tui/widgets.hpp"

namespace tui {

namespace {

// One character with the zero-width marks that follow it.
struct Glyph {
    std::string_view text;
    int width;
    bool blank;
};

std::vector<Glyph> glyphs_of(std::string_view line) {
    std::vector<Glyph> out;
    std::size_t pos = 0;
    while (pos < line.size()) {
        std::size_t used;
        char32_t cp = base::next_code_point(line.substr(pos), used, base::Utf8Repair::EachByte);
        int w = char_width(cp);
        if (w == 0 && !out.empty()) {
            auto& prev = out.back();
            prev.text = std::string_view(prev.text.data(), prev.text.size() + used);
        } else {
            out.push_back(Glyph{line.substr(pos, used), w, cp == U' '});
        }
        pos += used;
    }
    return out;
}

class RowBuilder {
public:
    explicit RowBuilder(int width) : width_(width) {}

    // Appends one glyph, starting a new row first when it would not fit.
    void put(const Glyph& g) {
        if (row_width_ > 0 && row_width_ + g.width > width_) flush();
        row_.append(g.text);
        row_width_ += g.width;
    }
    void flush() {
        rows_.push_back(std::move(row_));
        row_.clear();
        row_width_ = 0;
        has_word_ = false;
    }
    int row_width() const { return row_width_; }
    bool has_word() const { return has_word_; }
    void mark_word() { has_word_ = true; }
    std::vector<std::string> take() {
        flush();
        return std::move(rows_);
    }

private:
    int width_;
    std::string row_;
    int row_width_ = 0;
    bool has_word_ = false;
    std::vector<std::string> rows_;
};

int width_of(std::span<const Glyph> gs) {
    int w = 0;
    for (const auto& g : gs) w += g.width;
    return w;
}

// Breaks one line into rows of at most `width` columns.
std::vector<std::string> wrap_line(std::string_view line, int width, Wrap mode) {
    auto gs = glyphs_of(line);
    RowBuilder rows(width);
    std::span<const Glyph> blanks;  // the blank run before the next word
    bool seen_word = false;
    std::size_t i = 0;
    while (i < gs.size()) {
        std::size_t j = i;
        bool blank = gs[i].blank;
        while (j < gs.size() && gs[j].blank == blank) ++j;
        std::span<const Glyph> run(gs.data() + i, j - i);
        i = j;
        if (blank) {
            blanks = run;
            continue;
        }
        if (rows.has_word() && rows.row_width() + width_of(blanks) + width_of(run) > width) {
            rows.flush();
            // The break eats one blank; the rest stay unless trimming.
            blanks = blanks.empty() ? blanks : blanks.subspan(1);
        }
        bool at_row_start = !rows.has_word() && rows.row_width() == 0;
        if (!(at_row_start && mode == Wrap::Trim)) {
            for (const auto& g : blanks) rows.put(g);
        }
        blanks = {};
        // A word wider than the row is broken inside it by put().
        for (const auto& g : run) rows.put(g);
        rows.mark_word();
        seen_word = true;
    }
    // Blanks that end the line are kept only when they are the whole line.
    if (!seen_word && mode == Wrap::Keep) {
        for (const auto& g : blanks) rows.put(g);
    }
    return rows.take();
}

}  // namespace

void draw_wrapped(Buffer& buf, Rect area, std::span<const std::string> lines, Wrap mode) {
    area = area.intersection(buf.area());
    if (area.empty()) return;
    uint16_t y = area.y;
    for (const auto& line : lines) {
        for (const auto& row : wrap_line(line, area.width, mode)) {
            if (y >= area.bottom()) return;
            buf.set_string(area.x, y++, row, Style{}, area.width);
        }
    }
}

}  // namespace tui
