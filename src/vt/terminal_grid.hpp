// The cells of one terminal screen (the main one or the alternate one): rows of plain cells in
// one block, reached through row handles so that scrolling moves handles instead of cells, and
// a bounded store of the combining marks that follow a cell's character. It answers "what is at
// row r, column c" and keeps, per row, whether anything there changed since the owner last
// looked. It knows nothing of cursors or escape sequences: TerminalScreen edits it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "vt/terminal_cell.hpp"

namespace remote {

class TerminalGrid {
  public:
    // Marks kept after one character; more are dropped (xterm keeps two, libvterm five).
    static constexpr std::size_t max_marks_per_cell = 5;
    // Cells with marks held at once per grid; marks for further cells are dropped.
    static constexpr std::size_t max_marked_cells = 4096;

    // Sides below 1 are raised to 1.
    TerminalGrid(std::size_t width, std::size_t height);

    std::size_t width() const { return width_; }
    std::size_t height() const { return height_; }

    std::span<const TermCell> row(std::size_t r) const {
        return {cells_.data() + row_start_[r], width_};
    }
    // For writing: the caller first calls prepare_write for the cells it overwrites.
    TermCell* row_cells(std::size_t r) { return cells_.data() + row_start_[r]; }

    // Before cells [from, to) of row `r` are overwritten: drops their marks, and blanks both
    // halves of a wide character that an edge of the range cuts in two. Marks the row changed.
    void prepare_write(std::size_t r, std::size_t from, std::size_t to) {
        modified(r);
        const TermCell* cells = row_cells(r);
        if (from < width_ && cells[from].is_wide_tail()) split_wide(r, from);
        if (to < width_ && cells[to].is_wide_tail()) split_wide(r, to);
        if (!marks_.empty()) drop_marks(r, from, to);
    }

    // The combining marks after the character at (r, c); empty for most cells.
    std::span<const char32_t> marks(std::size_t r, std::size_t c) const;
    // Adds a mark to the cell at (r, c); false when the cell or the store is full.
    bool add_mark(std::size_t r, std::size_t c, char32_t mark);
    std::size_t marked_cells() const { return marks_.size(); }

    // Editing. `blank` is what erased and new cells become. Ranges are clipped to the grid.
    void fill(std::size_t r, std::size_t from, std::size_t to, const TermCell& blank);
    void fill_rows(std::size_t from_row, std::size_t to_row, const TermCell& blank);
    // Rows [top, bottom) move up (or down) by n; the rows left behind become blank.
    void scroll_up(std::size_t top, std::size_t bottom, std::size_t n, const TermCell& blank);
    void scroll_down(std::size_t top, std::size_t bottom, std::size_t n, const TermCell& blank);
    // Cells from column c to the end of row r move right (or left) by n; cells pushed past the
    // end are lost, the opened cells become blank.
    void insert_cells(std::size_t r, std::size_t c, std::size_t n, const TermCell& blank);
    void delete_cells(std::size_t r, std::size_t c, std::size_t n, const TermCell& blank);

    // A new size: content kept top-left and clipped, new cells blank. Sides below 1 become 1.
    void resize(std::size_t width, std::size_t height, const TermCell& blank);

    // Whether every cell of row r is known to equal `cell`: the row was filled whole with it and
    // not written since. (False says nothing.)
    bool filled_with(std::size_t r, const TermCell& cell) const {
        const std::size_t b = block_row(r);
        return uniform_[b] && uniform_cell_[b] == cell;
    }

    // Whether row r's text went on to the next row by autowrap. Set by the screen when it
    // wraps; a row filled as a whole, or erased up to its last cell, loses it.
    bool wrapped(std::size_t r) const { return wrapped_[block_row(r)] != 0; }
    void set_wrapped(std::size_t r, bool on) { wrapped_[block_row(r)] = on ? 1 : 0; }

    // Rows changed since the last clear_changed().
    bool row_changed(std::size_t r) const { return changed_[r] != 0; }
    void clear_changed();
    void touch(std::size_t r) { changed_[r] = 1; }

  private:
    struct MarkList {
        std::array<char32_t, max_marks_per_cell> marks{};
        std::uint8_t count = 0;
    };

    std::uint32_t key(std::size_t r, std::size_t c) const {
        return static_cast<std::uint32_t>(row_start_[r] + c);
    }
    std::size_t block_row(std::size_t r) const { return row_start_[r] / width_; }
    void modified(std::size_t r) {
        changed_[r] = 1;
        uniform_[block_row(r)] = 0;
    }
    void drop_marks(std::size_t r, std::size_t from, std::size_t to);
    // Marks of row r from column `from` on, taken out of the store (for shifting cells).
    std::vector<std::pair<std::size_t, MarkList>> take_marks(std::size_t r, std::size_t from);
    void put_marks(std::size_t r, std::vector<std::pair<std::size_t, MarkList>> taken);
    void split_wide(std::size_t r, std::size_t c);

    std::size_t width_;
    std::size_t height_;
    std::vector<TermCell> cells_;           // height rows of width cells, one block
    std::vector<std::uint32_t> row_start_;  // where each row's cells start in the block
    std::vector<std::uint8_t> changed_;     // per row
    // Per row of the block: whether every cell equals uniform_cell_ (a row erased as a whole),
    // so that erasing it again costs nothing: a flood of "clear screen" stays cheap.
    std::vector<std::uint8_t> uniform_;
    std::vector<TermCell> uniform_cell_;
    std::vector<std::uint8_t> wrapped_;  // per row of the block, so that it moves with the row
    // Keyed by the cell's place in the block, which scrolling does not move.
    std::unordered_map<std::uint32_t, MarkList> marks_;
};

}  // namespace remote
