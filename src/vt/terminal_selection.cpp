#include "vt/terminal_selection.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <span>
#include <string_view>
#include <tuple>

#include "base/unicode.hpp"

namespace remote {
namespace {

// The history and the screen on show as one run of absolute lines.
class Text {
  public:
    explicit Text(const TerminalScreen& screen)
        : screen_(screen),
          pushed_(static_cast<std::int64_t>(screen.history_pushed())),
          first_(pushed_ - static_cast<std::int64_t>(screen.history_size())),
          last_(pushed_ + static_cast<std::int64_t>(screen.height()) - 1) {}

    std::int64_t first() const { return first_; }
    std::int64_t last() const { return last_; }

    std::span<const TermCell> cells(std::int64_t line) const {
        if (line < pushed_) return screen_.history_row(history_index(line));
        return screen_.row(screen_index(line));
    }
    // The columns of a line: the cells past cells(line) up to this are default blanks.
    std::size_t columns(std::int64_t line) const {
        if (line < pushed_)
            return std::max<std::size_t>(screen_.history_columns(history_index(line)), 1);
        return screen_.width();
    }
    bool wrapped(std::int64_t line) const {
        if (line < pushed_) return screen_.history_wrapped(history_index(line));
        return screen_.row_wrapped(screen_index(line));
    }
    std::span<const char32_t> marks(std::int64_t line, std::size_t column) const {
        if (line < pushed_) return screen_.history_marks(history_index(line), column);
        return screen_.marks(screen_index(line), column);
    }
    // The cell at a point; default blanks past a line's stored cells.
    TermCell cell(TextPoint at) const {
        const auto row = cells(at.line);
        return at.column < row.size() ? row[at.column] : TermCell{};
    }

    // The nearest place in the text.
    TextPoint clamp(TextPoint at) const {
        if (at.line < first_) return {first_, 0};
        if (at.line > last_) return {last_, columns(last_) - 1};
        return {at.line, std::min(at.column, columns(at.line) - 1)};
    }
    // Either half of a wide character: its left half, or its right half.
    TextPoint left_half(TextPoint at) const {
        if (at.column > 0 && cell(at).is_wide_tail()) --at.column;
        return at;
    }
    TextPoint right_half(TextPoint at) const {
        if (cell(at).is_wide() && at.column + 1 < columns(at.line)) ++at.column;
        return at;
    }

    // The neighbouring cells in reading order within one line of output: across an autowrapped
    // line end, not across a line break.
    std::optional<TextPoint> before(TextPoint at) const {
        if (at.column > 0) return TextPoint{at.line, at.column - 1};
        if (at.line > first_ && wrapped(at.line - 1))
            return TextPoint{at.line - 1, columns(at.line - 1) - 1};
        return {};
    }
    std::optional<TextPoint> after(TextPoint at) const {
        if (at.column + 1 < columns(at.line)) return TextPoint{at.line, at.column + 1};
        if (at.line < last_ && wrapped(at.line)) return TextPoint{at.line + 1, 0};
        return {};
    }

  private:
    std::size_t history_index(std::int64_t line) const {
        return static_cast<std::size_t>(line - first_);
    }
    std::size_t screen_index(std::int64_t line) const {
        return static_cast<std::size_t>(line - pushed_);
    }

    const TerminalScreen& screen_;
    std::int64_t pushed_, first_, last_;
};

constexpr std::u32string_view word_punctuation = U"_-./:~@%+=?&#";

// Cells of one kind make one word: blanks (0), word characters (1), or one other character
// repeated (the character).
char32_t kind(const TermCell& cell) {
    if (cell.is_wide() || cell.is_wide_tail()) return 1;
    const char32_t c = cell.character;
    if (c == U' ' || c == 0) return 0;
    if (u_isalnum(static_cast<UChar32>(c)) || word_punctuation.find(c) != std::u32string_view::npos)
        return 1;
    return c;
}

// What a press at `at` selects in `unit`, as its first and last cell.
std::pair<TextPoint, TextPoint> unit_at(const Text& text, TextPoint at, SelectionUnit unit) {
    switch (unit) {
        case SelectionUnit::Cell:
            return {text.left_half(at), text.right_half(at)};
        case SelectionUnit::Word: {
            const char32_t k = kind(text.cell(at));
            TextPoint start = at, end = at;
            while (const auto p = text.before(start)) {
                if (kind(text.cell(*p)) != k) break;
                start = *p;
            }
            while (const auto p = text.after(end)) {
                if (kind(text.cell(*p)) != k) break;
                end = *p;
            }
            return {text.left_half(start), text.right_half(end)};
        }
        case SelectionUnit::Line: {
            std::int64_t first = at.line, last = at.line;
            while (first > text.first() && text.wrapped(first - 1))
                --first;
            while (last < text.last() && text.wrapped(last))
                ++last;
            return {{first, 0}, {last, text.columns(last) - 1}};
        }
    }
    return {at, at};
}

// The text of cells [start, end] (inclusive, in reading order, inside the text) by the rules in
// the header; `join_wrapped` joins an autowrapped line to the next without a newline.
std::string text_between(const Text& text, TextPoint start, TextPoint end, bool join_wrapped) {
    std::string out;
    std::size_t line_start = 0;  // where the current line of output starts in `out`
    for (std::int64_t line = start.line; line <= end.line; ++line) {
        const auto cells = text.cells(line);
        const std::size_t from = line == start.line ? start.column : 0;
        const std::size_t to =
            line == end.line ? std::min(end.column + 1, text.columns(line)) : text.columns(line);
        for (std::size_t c = from; c < to; ++c) {
            if (c >= cells.size()) {
                out.append(to - c, ' ');
                break;
            }
            const TermCell& cell = cells[c];
            if (cell.is_wide_tail()) continue;
            append_utf8(out, cell.character == 0 ? U' ' : cell.character);
            if (cell.flags & term_cell_flag::marks) {
                for (char32_t mark : text.marks(line, c))
                    append_utf8(out, mark);
            }
        }
        if (join_wrapped && line < end.line && text.wrapped(line)) continue;  // it goes on
        const std::size_t kept = out.find_last_not_of(' ');
        out.resize(kept == std::string::npos || kept < line_start ? line_start : kept + 1);
        if (line < end.line) out += '\n';
        line_start = out.size();
    }
    return out;
}

}  // namespace

void TerminalSelection::begin(const TerminalScreen& screen, TextPoint at, SelectionUnit unit) {
    const Text text(screen);
    unit_ = unit;
    begun_ = true;
    dragged_ = false;
    std::tie(anchor_start_, anchor_end_) = unit_at(text, text.clamp(at), unit);
    start_ = anchor_start_;
    end_ = anchor_end_;
}

void TerminalSelection::extend(const TerminalScreen& screen, TextPoint to) {
    if (!begun_) return;
    const Text text(screen);
    const auto [start, end] = unit_at(text, text.clamp(to), unit_);
    if (unit_ == SelectionUnit::Cell && !dragged_) {
        if (start == anchor_start_) return;  // still on the anchor's cell
        dragged_ = true;
    }
    start_ = std::min(start, anchor_start_);
    end_ = std::max(end, anchor_end_);
}

void TerminalSelection::clear() {
    begun_ = false;
    dragged_ = false;
}

bool TerminalSelection::empty() const {
    return !begun_ || (unit_ == SelectionUnit::Cell && !dragged_);
}

bool TerminalSelection::contains(std::int64_t line, std::size_t column) const {
    if (empty()) return false;
    const TextPoint at{line, column};
    return start_ <= at && at <= end_;
}

std::optional<std::pair<TextPoint, TextPoint>> TerminalSelection::range() const {
    if (empty()) return {};
    return std::pair{start_, end_};
}

std::string TerminalSelection::text(const TerminalScreen& screen) const {
    if (empty()) return {};
    const Text text(screen);
    if (end_.line < text.first() || start_.line > text.last()) return {};
    // Lines that left the history, or the screen when it shrank, are cut off.
    const TextPoint start = start_.line < text.first() ? TextPoint{text.first(), 0} : start_;
    const TextPoint end = end_.line > text.last() ? text.clamp(end_) : end_;
    return text_between(text, start, end, true);
}

std::string screen_text(const TerminalScreen& screen, std::size_t scrollback) {
    const Text text(screen);
    const auto shown = static_cast<std::int64_t>(std::min(scrollback, screen.history_size()));
    const std::int64_t first =
        text.first() + static_cast<std::int64_t>(screen.history_size()) - shown;
    return text_between(text, {first, 0}, {text.last(), text.columns(text.last()) - 1}, false);
}

}  // namespace remote
