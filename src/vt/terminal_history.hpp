// The lines that scrolled off the top of the main screen, oldest first, kept within a limit of
// lines and of cells. A line is stored with its trailing default blanks cut off, in large blocks
// of cells that are reused once every line in them has gone, so that appending a line once the
// history has been full allocates nothing (the memory held stays at its high-water mark, within
// the bound on cells, until the limit changes or the history is cleared). Combining marks of kept
// cells are kept beside the lines, in a ring of their own with a fixed bound. UI thread only, like
// the screen that owns it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vt/terminal_cell.hpp"
#include "vt/terminal_grid.hpp"

namespace remote {

namespace detail {

// A first-in, first-out ring of plain values that grows by doubling up to what its owner
// allows and then reuses its slots: the owner drops the oldest before adding past that.
template <class T>
class Ring {
  public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t capacity() const { return slots_.size(); }
    // i = 0 is the oldest.
    const T& operator[](std::size_t i) const { return slots_[slot(i)]; }
    T& operator[](std::size_t i) { return slots_[slot(i)]; }
    const T& front() const { return (*this)[0]; }
    const T& back() const { return (*this)[size_ - 1]; }

    // Adds at the back; the ring grows (to at most `most` slots) only when it is full.
    void push_back(const T& value, std::size_t most) {
        if (size_ == slots_.size()) reshape(std::min(std::max<std::size_t>(2 * size_, 64), most));
        slots_[slot(size_)] = value;
        ++size_;
    }
    void pop_front() {
        first_ = slot(1);
        --size_;
    }
    void clear() {
        first_ = 0;
        size_ = 0;
    }
    // Keeps the values in order in exactly `slots` slots (at least size()).
    void reshape(std::size_t slots) {
        std::vector<T> moved(std::max(slots, size_));
        for (std::size_t i = 0; i < size_; ++i)
            moved[i] = (*this)[i];
        slots_ = std::move(moved);
        first_ = 0;
    }

  private:
    std::size_t slot(std::size_t i) const {
        const std::size_t at = first_ + i;  // i <= size() <= slots_.size()
        return at < slots_.size() ? at : at - slots_.size();
    }

    std::vector<T> slots_;
    std::size_t first_ = 0;
    std::size_t size_ = 0;
};

}  // namespace detail

class TerminalHistory {
  public:
    // Cells per block; a line never straddles two, so at most one line's worth less than this
    // is left unused at the end of each.
    static constexpr std::size_t block_cells = 16384;
    // The cells kept are bounded too: on average this many per line of the limit (40 MiB of
    // cells for 10,000 lines). Lines written on a very wide screen leave fewer lines kept.
    static constexpr std::size_t cells_per_line = 256;
    // Cells whose combining marks are kept; the marks of older cells are dropped first.
    static constexpr std::size_t max_marked_cells = 16384;

    explicit TerminalHistory(std::size_t limit) : limit_(limit) { set_limit(limit); }

    // 0 keeps nothing. A lower limit drops the oldest lines at once.
    void set_limit(std::size_t lines);
    std::size_t limit() const { return limit_; }
    std::size_t size() const { return lines_.size(); }
    // Lines ever appended, those dropped or never kept (a limit of 0) included.
    std::uint64_t pushed() const { return pushed_; }

    // Line i, 0 the oldest: the cells up to its last one that is not a default blank.
    std::span<const TermCell> row(std::size_t i) const {
        if (i >= lines_.size()) return {};
        const Line& line = lines_[i];
        return {line.cells, line.length};
    }
    // Whether line i went on to the next line by autowrap.
    bool wrapped(std::size_t i) const { return i < lines_.size() && lines_[i].wrapped; }
    // The width of the screen that line i was written on (its cells past row(i) were blanks).
    std::size_t columns(std::size_t i) const { return i < lines_.size() ? lines_[i].columns : 0; }
    std::span<const char32_t> marks(std::size_t i, std::size_t column) const;

    // Appends one line: its cells as they stood on the screen (as many as the screen was wide,
    // at most block_cells), and whether it was continued by autowrap. Marks are not taken from
    // cells appended this way.
    void push(std::span<const TermCell> cells, bool wrapped);
    // Appends row `r` of the grid, with its marks and its wrap.
    void push(const TerminalGrid& grid, std::size_t r);

    void clear();
    // Memory held: blocks of cells (in use or kept for reuse), the line and mark rings.
    std::size_t bytes() const;

  private:
    struct Line {
        const TermCell* cells = nullptr;  // in blocks_.front() … blocks_.back(); none if empty
        std::uint32_t length = 0;
        std::uint16_t columns = 0;
        bool wrapped = false;
    };
    struct Block {
        std::unique_ptr<TermCell[]> cells;
        std::size_t used = 0;   // cells written from the start
        std::size_t lines = 0;  // kept lines with cells here
    };
    struct Marked {
        std::uint64_t line = 0;  // absolute: as counted by pushed()
        std::uint32_t column = 0;
        std::uint8_t count = 0;
        std::array<char32_t, TerminalGrid::max_marks_per_cell> marks{};
    };

    std::size_t max_blocks() const {
        return std::max<std::size_t>(2, (limit_ * cells_per_line + block_cells - 1) / block_cells);
    }
    std::uint64_t first_line() const { return pushed_ - lines_.size(); }
    // Appends the first `length` of `columns` cells (the rest are default blanks).
    void append(const TermCell* cells, std::size_t length, std::size_t columns, bool wrapped);
    // Room for `n` cells at the end of the newest block, taking a new block (reused, or the
    // oldest block with its lines dropped) when it has none. n <= block_cells.
    TermCell* reserve(std::size_t n);
    void drop_oldest();
    void drop_block();

    std::size_t limit_;
    std::uint64_t pushed_ = 0;
    detail::Ring<Line> lines_;
    std::vector<Block> blocks_;  // oldest first; every line's cells are in one
    // Blocks whose lines have all gone, kept for reuse: with blocks_, never more than
    // max_blocks(), so that once the history has been full no append allocates.
    std::vector<std::unique_ptr<TermCell[]>> spare_;
    detail::Ring<Marked> marked_;  // by line, then column
};

}  // namespace remote
