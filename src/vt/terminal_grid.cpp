/*
 * Edits the block of cells behind a terminal screen and keeps the side records in step with it:
 * row handles, changed flags, the uniform-row record and the marks store. changed_ goes by screen
 * row, while uniform_, uniform_cell_ and wrapped_ go by block row, so a scroll rotates the handles
 * and leaves those three where they are. Before cells are overwritten or shifted, wide characters
 * cut by the edges are split and marks are dropped or taken out; then the cells are written. A
 * cell's marks flag serves as the cheap test before a lookup in marks_.
 */
#include "vt/terminal_grid.hpp"

#include <algorithm>
#include <utility>

namespace remote {

// Rows start as changed, so the first look at a new grid covers it in full, and as uniform with a
// default cell, which holds because cells_ begins as default cells.
TerminalGrid::TerminalGrid(std::size_t width, std::size_t height)
    : width_(std::max<std::size_t>(width, 1)),
      height_(std::max<std::size_t>(height, 1)),
      cells_(width_ * height_),
      row_start_(height_),
      changed_(height_, 1),
      uniform_(height_, 1),
      uniform_cell_(height_),
      wrapped_(height_) {
    // On a grid 80 wide, row 2 begins at 160. block_row() divides by width_ to come back, so the
    // starts must stay multiples of width_.
    for (std::size_t r = 0; r < height_; ++r)
        row_start_[r] = static_cast<std::uint32_t>(r * width_);
}

// A boundary between columns c - 1 and c that falls inside a wide character: both halves become
// blanks in the character's colours, since neither can stand alone.
void TerminalGrid::split_wide(std::size_t r, std::size_t c) {
    // Columns 0 and width_ are the edges of the row, where nothing can be cut. delete_cells relies
    // on this when c + n equals width_.
    if (c == 0 || c >= width_) return;
    TermCell* cells = row_cells(r);
    if (!cells[c].is_wide_tail()) return;
    constexpr auto halves =
        static_cast<std::uint8_t>(term_cell_flag::wide | term_cell_flag::wide_tail);
    for (std::size_t i = c - 1; i <= c; ++i) {
        // The marks belonged to the character that vanishes here; kept, they would attach to the
        // space.
        if (cells[i].flags & term_cell_flag::marks) drop_marks(r, i, i + 1);
        cells[i].character = U' ';
        cells[i].flags &= static_cast<std::uint8_t>(~halves);
    }
}

// The returned span points into the store's entry, so it lasts only until that entry is erased or
// resize replaces the grid.
std::span<const char32_t> TerminalGrid::marks(std::size_t r, std::size_t c) const {
    if (!(row(r)[c].flags & term_cell_flag::marks)) return {};
    const auto found = marks_.find(key(r, c));
    if (found == marks_.end()) return {};
    return {found->second.marks.data(), found->second.count};
}

bool TerminalGrid::add_mark(std::size_t r, std::size_t c, char32_t mark) {
    TermCell& cell = row_cells(r)[c];
    auto found = marks_.find(key(r, c));
    if (found == marks_.end()) {
        // The store's bound matters only for a new entry: a cell that already has marks can take
        // more, up to its own limit, even when the store is full.
        if (marks_.size() >= max_marked_cells) return false;
        found = marks_.emplace(key(r, c), MarkList{}).first;
    }
    MarkList& list = found->second;
    if (list.count >= max_marks_per_cell) return false;
    list.marks[list.count++] = mark;
    cell.flags |= term_cell_flag::marks;
    modified(r);
    return true;
}

void TerminalGrid::drop_marks(std::size_t r, std::size_t from, std::size_t to) {
    TermCell* cells = row_cells(r);
    to = std::min(to, width_);
    for (std::size_t c = from; c < to; ++c) {
        if (!(cells[c].flags & term_cell_flag::marks)) continue;
        marks_.erase(key(r, c));
        cells[c].flags &= static_cast<std::uint8_t>(~term_cell_flag::marks);
    }
}

// The cells keep their marks flag, which travels with them when they are shifted. The caller must
// hand the lists back to put_marks under the new columns, or flagged cells are left without an
// entry.
std::vector<std::pair<std::size_t, TerminalGrid::MarkList>> TerminalGrid::take_marks(
    std::size_t r, std::size_t from) {
    std::vector<std::pair<std::size_t, MarkList>> taken;
    if (marks_.empty()) return taken;
    const TermCell* cells = row_cells(r);
    for (std::size_t c = from; c < width_; ++c) {
        if (!(cells[c].flags & term_cell_flag::marks)) continue;
        if (auto found = marks_.find(key(r, c)); found != marks_.end()) {
            taken.emplace_back(c, found->second);
            marks_.erase(found);
        }
    }
    return taken;
}

void TerminalGrid::put_marks(std::size_t r, std::vector<std::pair<std::size_t, MarkList>> taken) {
    for (auto& [c, list] : taken)
        marks_.emplace(key(r, c), list);
}

void TerminalGrid::fill(std::size_t r, std::size_t from, std::size_t to, const TermCell& blank) {
    to = std::min(to, width_);
    if (from >= to) return;
    // This clears the row's uniform record, so a fill over the full width is not remembered as
    // uniform; only fill_rows does that.
    prepare_write(r, from, to);
    if (to == width_) wrapped_[block_row(r)] = 0;
    std::fill(row_cells(r) + from, row_cells(r) + to, blank);
}

void TerminalGrid::fill_rows(std::size_t from_row, std::size_t to_row, const TermCell& blank) {
    to_row = std::min(to_row, height_);
    for (std::size_t r = from_row; r < to_row; ++r) {
        const std::size_t b = block_row(r);
        // Cleared ahead of the shortcut below, since set_wrapped leaves uniform_ alone and a
        // uniform row may therefore still be flagged as wrapped.
        wrapped_[b] = 0;
        // changed_ is left alone too, as the cells stay equal. The scrolling methods, whose rows
        // do show other cells, set it themselves.
        if (uniform_[b] && uniform_cell_[b] == blank) continue;  // already so
        if (!marks_.empty()) drop_marks(r, 0, width_);
        std::fill(row_cells(r), row_cells(r) + width_, blank);
        changed_[r] = 1;
        uniform_[b] = 1;
        uniform_cell_[b] = blank;
    }
}

// For rows [0, 5) and n = 2 the handles 0 1 2 3 4 become 2 3 4 0 1. Screen rows 3 and 4 then hold
// the cells that left at the top, and fill_rows blanks them.
void TerminalGrid::scroll_up(std::size_t top, std::size_t bottom, std::size_t n,
                             const TermCell& blank) {
    bottom = std::min(bottom, height_);
    if (top >= bottom || n == 0) return;
    n = std::min(n, bottom - top);
    std::rotate(row_start_.begin() + static_cast<std::ptrdiff_t>(top),
                row_start_.begin() + static_cast<std::ptrdiff_t>(top + n),
                row_start_.begin() + static_cast<std::ptrdiff_t>(bottom));
    std::fill(changed_.begin() + static_cast<std::ptrdiff_t>(top),
              changed_.begin() + static_cast<std::ptrdiff_t>(bottom), 1);
    fill_rows(bottom - n, bottom, blank);
}

// For rows [0, 5) and n = 2 the handles 0 1 2 3 4 become 3 4 0 1 2, and rows 0 and 1 are blanked.
void TerminalGrid::scroll_down(std::size_t top, std::size_t bottom, std::size_t n,
                               const TermCell& blank) {
    bottom = std::min(bottom, height_);
    if (top >= bottom || n == 0) return;
    n = std::min(n, bottom - top);
    std::rotate(row_start_.begin() + static_cast<std::ptrdiff_t>(top),
                row_start_.begin() + static_cast<std::ptrdiff_t>(bottom - n),
                row_start_.begin() + static_cast<std::ptrdiff_t>(bottom));
    std::fill(changed_.begin() + static_cast<std::ptrdiff_t>(top),
              changed_.begin() + static_cast<std::ptrdiff_t>(bottom), 1);
    fill_rows(top, top + n, blank);
}

void TerminalGrid::insert_cells(std::size_t r, std::size_t c, std::size_t n,
                                const TermCell& blank) {
    if (c >= width_ || n == 0) return;
    n = std::min(n, width_ - c);
    // The cells that fall off the end, and a wide character cut at c, lose their other half.
    split_wide(r, c);
    // With a width of 10 and n = 3, column 7 onward is pushed out, so a wide character at 6 and 7
    // is blanked. Both splits come before take_marks, so that marks of a blanked character are
    // dropped and not carried along.
    split_wide(r, width_ - n);
    auto taken = take_marks(r, c);
    TermCell* cells = row_cells(r);
    // Backward, because the ranges overlap and the cells move right: a forward copy would read
    // cells it had already overwritten.
    std::move_backward(cells + c, cells + width_ - n, cells + width_);
    std::fill(cells + c, cells + c + n, blank);
    std::erase_if(taken, [&](auto& item) {
        item.first += n;
        return item.first >= width_;
    });
    put_marks(r, std::move(taken));
    modified(r);
}

void TerminalGrid::delete_cells(std::size_t r, std::size_t c, std::size_t n,
                                const TermCell& blank) {
    if (c >= width_ || n == 0) return;
    n = std::min(n, width_ - c);
    // The deleted range [c, c + n) may cut wide characters at both ends.
    split_wide(r, c);
    split_wide(r, c + n);
    auto taken = take_marks(r, c);
    // Deleting 2 cells at column 4 drops the marks at 4 and 5 with their cells, and a mark at 7
    // moves to 5.
    std::erase_if(taken, [&](auto& item) {
        if (item.first < c + n) return true;
        item.first -= n;
        return false;
    });
    TermCell* cells = row_cells(r);
    std::move(cells + c + n, cells + width_, cells + c);
    std::fill(cells + width_ - n, cells + width_, blank);
    put_marks(r, std::move(taken));
    modified(r);
}

void TerminalGrid::resize(std::size_t width, std::size_t height, const TermCell& blank) {
    width = std::max<std::size_t>(width, 1);
    height = std::max<std::size_t>(height, 1);
    if (width == width_ && height == height_) return;
    // A second grid is built and moved into place. The mark entries have to be keyed anew, because
    // a key is the row's start plus the column and so depends on the width.
    TerminalGrid resized(width, height);
    const std::size_t columns = std::min(width, width_);
    for (std::size_t r = 0; r < height; ++r) {
        TermCell* out = resized.row_cells(r);
        std::fill(out, out + width, blank);
        if (r >= height_) continue;
        resized.wrapped_[resized.block_row(r)] = wrapped_[block_row(r)];
        const TermCell* in = row_cells(r);
        std::copy(in, in + columns, out);
        for (std::size_t c = 0; c < columns; ++c) {
            if (!(in[c].flags & term_cell_flag::marks)) continue;
            if (auto found = marks_.find(key(r, c)); found != marks_.end())
                resized.marks_.emplace(resized.key(r, c), found->second);
        }
        // A wide character cut by the new right edge keeps no half.
        if (columns < width_ && columns > 0 && out[columns - 1].is_wide()) {
            out[columns - 1].character = U' ';
            out[columns - 1].flags &= static_cast<std::uint8_t>(~term_cell_flag::wide);
            resized.drop_marks(r, columns - 1, columns);
        }
    }
    // Left at 1, the record would claim default blanks for rows that now hold text, and fill_rows
    // would skip erasing them.
    std::fill(resized.uniform_.begin(), resized.uniform_.end(), 0);  // written directly above
    *this = std::move(resized);
}

void TerminalGrid::clear_changed() {
    std::fill(changed_.begin(), changed_.end(), 0);
}

}  // namespace remote
