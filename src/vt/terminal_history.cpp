/*
 * Packs scrolled-off lines one after another into fixed-size blocks of cells, with a ring of line
 * records pointing into them. push trims a line and hands it to append, which makes room in the
 * ring, lets reserve find space, copies the cells and records the line; the variant for a grid row
 * then adds the marks. Lines leave from the oldest end and cells are added to the newest block, so
 * the oldest line that has cells lies in the front block, and a count per block tells when it is
 * empty. Emptied blocks wait in spare_ for reserve.
 */
#include "vt/terminal_history.hpp"

#include <cstring>
#include <type_traits>

namespace remote {

static_assert(std::is_trivially_copyable_v<TermCell>, "history copies cells as bytes");
static_assert(TerminalHistory::block_cells <= 0xFFFF, "a line's width fits its record");

// Lines are dropped before the ring is reshaped, because reshape does not go below the number of
// lines held.
void TerminalHistory::set_limit(std::size_t lines) {
    limit_ = lines;
    while (lines_.size() > limit_)
        drop_oldest();
    // A lower limit lowers the bound on cells as well: for 1,000 lines it is 16 blocks, so whole
    // blocks may have to go although the line count already fits.
    while (blocks_.size() > max_blocks())
        drop_block();
    if (lines_.capacity() > limit_) lines_.reshape(limit_);
    if (limit_ == 0) {
        blocks_.clear();
        blocks_.shrink_to_fit();
        marked_ = {};
    }
    spare_ = decltype(spare_)();
}

void TerminalHistory::clear() {
    // Assigning new objects frees the slots too, which clear() on the rings would keep. pushed_ is
    // left as it is, so absolute line numbers go on.
    lines_ = {};
    blocks_ = std::vector<Block>();
    spare_ = decltype(spare_)();
    marked_ = {};
}

std::size_t TerminalHistory::bytes() const {
    return (blocks_.size() + spare_.size()) * block_cells * sizeof(TermCell) +
           blocks_.capacity() * sizeof(Block) + spare_.capacity() * sizeof(spare_[0]) +
           lines_.capacity() * sizeof(Line) + marked_.capacity() * sizeof(Marked);
}

// The oldest line goes; so does its block once no kept line has cells there (the newest block
// stays, to be written on).
void TerminalHistory::drop_oldest() {
    const Line line = lines_.front();
    lines_.pop_front();
    // An empty line took no cells and was counted in no block, so it must not lower the front
    // block's count.
    if (line.length > 0) {
        Block& oldest = blocks_.front();
        --oldest.lines;
        if (oldest.lines == 0) {
            if (blocks_.size() > 1) {
                spare_.push_back(std::move(oldest.cells));
                // Only the Block records shift. The cell arrays stay where they are in memory, so
                // the pointers held in lines_ remain valid.
                blocks_.erase(blocks_.begin());
            } else {
                oldest.used = 0;
            }
        }
    }
    const std::uint64_t first = first_line();
    while (!marked_.empty() && marked_.front().line < first)
        marked_.pop_front();
}

// The oldest block goes with every line that has cells in it: the lines before them went first.
void TerminalHistory::drop_block() {
    // A fall in the block count is the sign to stop: drop_oldest removes the front block when the
    // last line in it goes.
    const std::size_t blocks = blocks_.size();
    while (blocks_.size() == blocks && !lines_.empty())
        drop_oldest();
    // A block left without lines (the only one) goes as well.
    if (blocks_.size() == blocks) {
        spare_.push_back(std::move(blocks_.front().cells));
        blocks_.erase(blocks_.begin());
    }
}

// The cells returned have no meaningful content until append copies over them. They lie in
// blocks_.back() on each path, and that is where append then counts the line.
TermCell* TerminalHistory::reserve(std::size_t n) {
    // A line is not split between blocks: with 16,300 cells used, a line of 80 still fits, while
    // one of 100 starts a new block and leaves 84 cells unused.
    if (!blocks_.empty() && block_cells - blocks_.back().used >= n) {
        Block& block = blocks_.back();
        TermCell* at = block.cells.get() + block.used;
        block.used += n;
        return at;
    }
    if (!blocks_.empty() && blocks_.back().lines == 0) {
        // The newest block holds no line (all dropped): it starts over.
        blocks_.back().used = n;
        return blocks_.back().cells.get();
    }
    std::unique_ptr<TermCell[]> cells;
    if (spare_.empty() && blocks_.size() >= max_blocks()) {
        // Out of cells: the oldest block and its lines make room.
        drop_block();
    }
    if (!spare_.empty()) {
        cells = std::move(spare_.back());
        spare_.pop_back();
    } else {
        cells = std::make_unique_for_overwrite<TermCell[]>(block_cells);
    }
    blocks_.push_back({std::move(cells), n, 0});
    return blocks_.back().cells.get();
}

void TerminalHistory::push(std::span<const TermCell> cells, bool wrapped) {
    const std::size_t columns = std::min(cells.size(), block_cells);
    std::size_t length = columns;
    // Only cells equal to TermCell{} are cut; a trailing space with a coloured background differs
    // and is kept.
    while (length > 0 && cells[length - 1] == TermCell{})
        --length;
    append(cells.data(), length, columns, wrapped);
}

void TerminalHistory::append(const TermCell* cells, std::size_t length, std::size_t columns,
                             bool wrapped) {
    ++pushed_;
    if (limit_ == 0) return;
    if (lines_.size() >= limit_) drop_oldest();
    Line line{nullptr, static_cast<std::uint32_t>(length), static_cast<std::uint16_t>(columns),
              wrapped};
    if (length > 0) {
        TermCell* out = reserve(length);
        std::memcpy(out, cells, length * sizeof(TermCell));
        line.cells = out;
        ++blocks_.back().lines;
    }
    lines_.push_back(line, limit_);
}

void TerminalHistory::push(const TerminalGrid& grid, std::size_t r) {
    if (limit_ == 0) {
        ++pushed_;
        return;
    }
    const std::span<const TermCell> cells = grid.row(r);
    if (grid.filled_with(r, TermCell{})) {
        // An erased row, as a flood of "clear screen" and newlines scrolls off: nothing to look at.
        append(nullptr, 0, std::min(cells.size(), block_cells), grid.wrapped(r));
        return;
    }
    push(cells, grid.wrapped(r));
    if (grid.marked_cells() == 0) return;
    const Line& line = lines_.back();
    // Looking up to line.length is enough: a marked cell carries its flag, so it differs from a
    // default blank and is not trimmed as one.
    for (std::size_t c = 0; c < line.length; ++c) {
        if (!(cells[c].flags & term_cell_flag::marks)) continue;
        const auto marks = grid.marks(r, c);
        if (marks.empty()) continue;
        Marked kept;
        // append has already counted this line, so its absolute number is one less than pushed_.
        kept.line = pushed_ - 1;
        kept.column = static_cast<std::uint32_t>(c);
        kept.count = static_cast<std::uint8_t>(std::min(marks.size(), kept.marks.size()));
        std::copy_n(marks.begin(), kept.count, kept.marks.begin());
        if (marked_.size() >= max_marked_cells) marked_.pop_front();
        marked_.push_back(kept, max_marked_cells);
    }
}

std::span<const char32_t> TerminalHistory::marks(std::size_t i, std::size_t column) const {
    // The flag on the stored cell settles calls for unmarked cells without a search.
    if (i >= lines_.size() || column >= lines_[i].length ||
        !(lines_[i].cells[column].flags & term_cell_flag::marks))
        return {};
    // Kept in the order the lines came, so in order of line and column.
    const std::uint64_t line = first_line() + i;
    std::size_t low = 0, high = marked_.size();
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        const Marked& m = marked_[middle];
        if (m.line < line || (m.line == line && m.column < column)) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    if (low == marked_.size()) return {};
    const Marked& found = marked_[low];
    // The search ends at the first entry not before (line, column), which may belong to another
    // cell if this one's entry was dropped to make room.
    if (found.line != line || found.column != column) return {};
    return {found.marks.data(), found.count};
}

}  // namespace remote
