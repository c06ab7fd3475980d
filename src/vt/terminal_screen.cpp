/*
 * Turns the parser's events into edits of two grids and of the state around them: cursor, pen,
 * modes, margins, tab stops and character sets. feed runs the parser, whose callbacks land in the
 * printing methods, execute, the sequence handlers and osc_dispatch. Text passes through translate
 * and put into the active grid, and rows scrolled off the top of the main grid are first copied
 * into the history. row_ and column_ stay inside the screen: a filled row is marked by
 * wrap_pending_, not by a column past the end, so the next character wraps while a cursor movement
 * cancels the wrap.
 */
#include "vt/terminal_screen.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "base/unicode.hpp"
#include "vt/char_width.hpp"

namespace remote {
namespace {

// DEC special graphics for 0x5F–0x7E: the line drawing of full-screen programs.
constexpr char32_t dec_graphics[] = {
    U'\u00A0', U'◆', U'▒', U'␉', U'␌', U'␍', U'␊', U'°', U'±', U'␤', U'␋',
    U'┘',      U'┐', U'┌', U'└', U'┼', U'⎺', U'⎻', U'─', U'⎼', U'⎽', U'├',
    U'┤',      U'┴', U'┬', U'│', U'≤', U'≥', U'π', U'≠', U'£', U'·',
};

// The first value of group `i`, or `fallback` when the group is missing.
std::uint16_t param(const vt::Params& params, std::size_t i, std::uint16_t fallback = 0) {
    // The fallback covers a missing group only; one that is present gives its own value, 0
    // included.
    return i < params.size() ? params.first(i) : fallback;
}

// A count: missing or 0 means 1.
std::size_t count(const vt::Params& params, std::size_t i = 0) {
    // CSI A and CSI 0 A both move one row. Parameters are 16 bits wide, so a count lies between 1
    // and 65535 and fits the signed casts in the cursor handlers.
    return std::max<std::size_t>(param(params, i), 1);
}

}  // namespace

// The size is clamped so that the cursor has a valid cell from the start. Tab stops begin at
// columns 0, 8, 16 and so on.
TerminalScreen::TerminalScreen(std::size_t width, std::size_t height)
    : width_(std::clamp<std::size_t>(width, 1, max_columns)),
      height_(std::clamp<std::size_t>(height, 1, max_rows)),
      grids_{TerminalGrid(width_, height_), TerminalGrid(width_, height_)},
      bottom_(height_),
      tab_stops_(width_) {
    for (std::size_t c = 0; c < width_; ++c)
        tab_stops_[c] = c % 8 == 0 ? 1 : 0;
}

void TerminalScreen::feed(std::span<const std::uint8_t> bytes) {
    parser_.feed(bytes, *this);
}

// The order matters: rows go into the history while the grids and width_ still have the old size,
// then the grids are resized, then the cursor is clamped to the new size. The region returns to
// the full screen and a pending wrap is cancelled.
void TerminalScreen::resize(std::size_t width, std::size_t height) {
    width = std::clamp<std::size_t>(width, 1, max_columns);
    height = std::clamp<std::size_t>(height, 1, max_rows);
    if (width == width_ && height == height_) return;
    // A shorter main screen keeps the cursor's row: the rows above it that no longer fit go
    // into the history, as if they had scrolled away, instead of the rows below being cut.
    if (active_ == 0 && row_ >= height) {
        // With the cursor on row 20 and a new height of 10, gone is 11: rows 0 to 10 are kept in
        // the history and the cursor ends on row 9, the new last row.
        const std::size_t gone = row_ - height + 1;
        keep_top_rows(gone);
        grids_[0].scroll_up(0, height_, gone, TermCell{});
        row_ -= gone;
        for (SavedCursor& saved : saved_)
            saved.row = saved.row >= gone ? saved.row - gone : 0;
    }
    for (TerminalGrid& grid : grids_)
        grid.resize(width, height, blank());
    tab_stops_.resize(width);
    // Stops in the columns that remain are kept and only new columns get the default spacing. The
    // loop needs the old width_, so it runs before the update below.
    for (std::size_t c = width_; c < width; ++c)
        tab_stops_[c] = c % 8 == 0 ? 1 : 0;
    width_ = width;
    height_ = height;
    top_ = 0;
    bottom_ = height_;
    row_ = std::min(row_, height_ - 1);
    column_ = std::min(column_, width_ - 1);
    wrap_pending_ = false;
    for (SavedCursor& saved : saved_) {
        saved.row = std::min(saved.row, height_ - 1);
        saved.column = std::min(saved.column, width_ - 1);
    }
}

// Erased cells take the pen's colours but none of its attributes or flags: clearing under a
// coloured pen paints the background without underlining it, and an erased cell is not protected.
TermCell TerminalScreen::blank() const {
    return {U' ', pen_.foreground, pen_.background, 0, 0};
}

// Only the guarded flag passes from the pen to a cell; put adds the flags for wide characters
// afterwards.
TermCell TerminalScreen::pen_cell(char32_t character) const {
    return {character, pen_.foreground, pen_.background, pen_.attributes,
            static_cast<std::uint8_t>(pen_.flags & term_cell_flag::guarded)};
}

// Without a reply function the answer is discarded uncounted; one that the function refuses is
// counted.
void TerminalScreen::reply(std::string_view bytes) {
    if (!reply_) return;
    if (!reply_(bytes)) ++dropped_replies_;
}

// ---- Printing ----

char32_t TerminalScreen::translate(char32_t character) {
    // 0 can stand for "no single shift" because only G2 and G3 are shifted to singly.
    const Charset set = charsets_[single_shift_ ? single_shift_ : gl_];
    // The shift covers this one character. Afterwards print_ascii may take its fast path again if
    // the set in gl_ is ASCII.
    if (single_shift_) {
        single_shift_ = 0;
        ascii_prints_plainly_ = charsets_[gl_] == Charset::Ascii;
    }
    switch (set) {
        case Charset::DecGraphics:
            // For example 'q' is 0x71, which gives index 18, the horizontal line.
            if (character >= 0x5F && character <= 0x7E) return dec_graphics[character - 0x5F];
            return character;
        case Charset::British:
            return character == U'#' ? U'£' : character;
        case Charset::Ascii:
            return character;
    }
    return character;
}

void TerminalScreen::print(char32_t character) {
    character = translate(character);
    // Measured after translation, since the glyph that is drawn is what occupies cells. A
    // zero-width character takes no cell, leaves the cursor in place and does not set off a
    // pending wrap.
    const int width = vt::character_width(character);
    if (width == 0) {
        join_previous(character);
        return;
    }
    put(character, width);
}

void TerminalScreen::wrap_line() {
    // The flag comes first: line_feed moves row_ on, or scrolls and may copy this row into the
    // history, and the flag has to be on the row just filled by then.
    active().set_wrapped(row_, true);
    column_ = 0;
    wrap_pending_ = false;
    line_feed();
}

// Writes one character of one or two cells at the cursor and advances. print and repeat_character
// share it, so it expects a character that is already translated.
void TerminalScreen::put(char32_t character, int width) {
    const auto cells = static_cast<std::size_t>(width);
    if (cells > width_) return;  // a wide character on a one-column screen
    // The wrap put off by an earlier character happens only now, so a row filled exactly to its
    // end and followed by CR and LF leaves no empty row behind.
    if (wrap_pending_) wrap_line();
    if (column_ + cells > width_) {
        // A wide character does not fit in the last column: it goes to the next line, or
        // nowhere without autowrap.
        if (!modes_.autowrap) return;
        wrap_line();
    }
    TerminalGrid& grid = active();
    // The cells to the right are shifted first, so the write below falls on fresh blanks and the
    // old text survives next to it.
    if (modes_.insert) grid.insert_cells(row_, column_, cells, blank());
    grid.prepare_write(row_, column_, column_ + cells);
    TermCell* row = grid.row_cells(row_);
    row[column_] = pen_cell(character);
    if (cells == 2) {
        row[column_].flags |= term_cell_flag::wide;
        // The second half holds character 0 in the same colours. Its wide_tail flag is what the
        // grid looks for when an edit cuts the character in two.
        row[column_ + 1] = pen_cell(0);
        row[column_ + 1].flags |= term_cell_flag::wide_tail;
    }
    last_printed_ = character;
    column_ += cells;
    if (column_ >= width_) {
        // On 80 columns, printing at column 79 gives 80, which is brought back to 79 with the wrap
        // pending. Without autowrap the next character overwrites that cell.
        column_ = width_ - 1;
        wrap_pending_ = modes_.autowrap;
    }
}

// A combining mark (or another zero-width character) joins the character before the cursor.
void TerminalScreen::join_previous(char32_t mark) {
    std::size_t c = column_;
    // With a wrap pending the cursor still stands on the character just printed, so no step back
    // is made.
    if (!wrap_pending_) {
        if (c == 0) return;  // nothing before it on this line
        --c;
    }
    // Marks are stored under the first half of a wide character.
    if (grid().row(row_)[c].is_wide_tail() && c > 0) --c;
    active().add_mark(row_, c, mark);
}

void TerminalScreen::print_ascii(std::string_view run) {
    // The fast path below skips translate and put, so it is open only while the set in use is
    // ASCII, no single shift is pending and nothing has to be shifted for insert mode.
    if (!ascii_prints_plainly_ || modes_.insert) {
        for (char c : run)
            print(static_cast<unsigned char>(c));
        return;
    }
    TerminalGrid& grid = active();
    TermCell cell = pen_cell(U' ');
    // column_ is below width_ on each pass, so at least one character is consumed. A run of 100
    // from column 0 on 80 columns writes 80, then wraps and writes 20.
    while (!run.empty()) {
        if (wrap_pending_) wrap_line();
        // As much of the run as fits on this row.
        const std::size_t n = std::min(width_ - column_, run.size());
        grid.prepare_write(row_, column_, column_ + n);
        TermCell* out = grid.row_cells(row_) + column_;
        for (std::size_t i = 0; i < n; ++i) {
            cell.character = static_cast<unsigned char>(run[i]);
            out[i] = cell;
        }
        last_printed_ = static_cast<unsigned char>(run[n - 1]);
        column_ += n;
        run.remove_prefix(n);
        if (column_ < width_) continue;
        column_ = width_ - 1;
        if (modes_.autowrap) {
            wrap_pending_ = true;
        } else if (!run.empty()) {
            // Without autowrap the rest lands on the last cell, one over the other.
            out = grid.row_cells(row_) + column_;
            // Only the last character would remain visible, so those between are skipped. The cell
            // was written in this pass with the right colours and without marks, so just its
            // character changes.
            out->character = static_cast<unsigned char>(run.back());
            last_printed_ = out->character;
            run = {};
        }
    }
}

// ---- Controls ----

void TerminalScreen::execute(char32_t control) {
    switch (control) {
        case 0x07:  // BEL
            ++bells_;
            break;
        case 0x08:  // BS
            // With the wrap pending at column 79, a backspace cancels it and also steps left, to
            // 78.
            wrap_pending_ = false;
            if (column_ > 0) --column_;
            break;
        case 0x09:  // HT
            tab_forward(1);
            break;
        case 0x0A:  // LF
        case 0x0B:  // VT
        case 0x0C:  // FF
        case 0x84:  // IND
            line_feed();
            break;
        case 0x0D:  // CR
            column_ = 0;
            wrap_pending_ = false;
            break;
        case 0x0E:  // SO: G1 prints
            gl_ = 1;
            // A pending single shift keeps the fast path closed, because the next character still
            // has to pass through translate.
            ascii_prints_plainly_ = charsets_[gl_] == Charset::Ascii && !single_shift_;
            break;
        case 0x0F:  // SI: G0 prints
            gl_ = 0;
            ascii_prints_plainly_ = charsets_[gl_] == Charset::Ascii && !single_shift_;
            break;
        case 0x85:  // NEL
            column_ = 0;
            line_feed();
            break;
        case 0x88:  // HTS
            tab_stops_[column_] = 1;
            break;
        case 0x8D:  // RI
            reverse_index();
            break;
        default:  // NUL and the other controls do nothing here
            break;
    }
}

// ---- Cursor ----

void TerminalScreen::move_to(std::size_t row, std::size_t column) {
    row_ = std::min(row, height_ - 1);
    column_ = std::min(column, width_ - 1);
    wrap_pending_ = false;
}

// Rows count from the region's top under DECOM, and stay inside it.
void TerminalScreen::move_to_origin_relative(std::size_t row, std::size_t column) {
    // With top_ at 4 and bottom_ at 20, row 0 becomes 4 and row 30 becomes 19.
    if (modes_.origin) {
        move_to(std::min(top_ + row, bottom_ - 1), column);
    } else {
        move_to(row, column);
    }
}

// Up or down, stopping at the region's edge unless the cursor starts beyond that edge.
void TerminalScreen::move_rows(std::ptrdiff_t by) {
    if (by < 0) {
        const auto up = static_cast<std::size_t>(-by);
        // With top_ at 5, moving up 10 from row 7 stops at 5, while from row 3 it stops at 0.
        const std::size_t low = row_ >= top_ ? top_ : 0;
        // Compared as a sum, since row_ - up would wrap around in unsigned arithmetic when up is
        // the larger.
        row_ = row_ > low + up ? row_ - up : low;
    } else {
        const std::size_t high = row_ < bottom_ ? bottom_ - 1 : height_ - 1;
        row_ = std::min(row_ + static_cast<std::size_t>(by), high);
    }
    wrap_pending_ = false;
}

void TerminalScreen::move_columns(std::ptrdiff_t by) {
    if (by < 0) {
        const auto left = static_cast<std::size_t>(-by);
        column_ = column_ > left ? column_ - left : 0;
    } else {
        column_ = std::min(column_ + static_cast<std::size_t>(by), width_ - 1);
    }
    wrap_pending_ = false;
}

// Scrolls only from the region's last row. Below the region the cursor goes down to the screen's
// last row and then stays there without a scroll. The column is kept.
void TerminalScreen::line_feed() {
    wrap_pending_ = false;
    if (row_ + 1 == bottom_) {
        scroll_region_up(1);
    } else if (row_ + 1 < height_) {
        ++row_;
    }
}

// Only the region's first row scrolls; above the region the cursor climbs to row 0 and stops. A
// scroll brings in a blank row, and nothing is taken back from the history.
void TerminalScreen::reverse_index() {
    wrap_pending_ = false;
    if (row_ == top_) {
        scroll_region_down(1);
    } else if (row_ > 0) {
        --row_;
    }
}

void TerminalScreen::scroll_region_up(std::size_t n) {
    // The rows are copied before scroll_up blanks them. Only a region that begins at the top of
    // the screen feeds the history, and n is clipped so that no row below the region is copied.
    if (top_ == 0) keep_top_rows(std::min(n, bottom_));
    active().scroll_up(top_, bottom_, n, blank());
}

void TerminalScreen::keep_top_rows(std::size_t n) {
    // The alternate grid does not feed the history, so what full-screen programs scroll there is
    // not kept.
    if (active_ != 0) return;
    for (std::size_t r = 0; r < n; ++r)
        history_.push(grids_[0], r);
}

void TerminalScreen::scroll_region_down(std::size_t n) {
    active().scroll_down(top_, bottom_, n, blank());
}

// Each round takes one step and then runs on to a stop or the last column: with the default stops,
// one tab from column 3 leads to 8. A huge n ends at the right edge.
void TerminalScreen::tab_forward(std::size_t n) {
    wrap_pending_ = false;
    while (n-- > 0 && column_ + 1 < width_) {
        ++column_;
        while (column_ + 1 < width_ && !tab_stops_[column_])
            ++column_;
    }
}

// Column 0 ends the movement whether or not a stop is set there. With the default stops, column 10
// leads to 8 and then to 0.
void TerminalScreen::tab_backward(std::size_t n) {
    wrap_pending_ = false;
    while (n-- > 0 && column_ > 0) {
        --column_;
        while (column_ > 0 && !tab_stops_[column_])
            --column_;
    }
}

// Each grid has its own slot, so a save on the alternate grid leaves the main grid's saved cursor
// alone. A pending wrap and a single shift are not saved; restore_cursor clears both.
void TerminalScreen::save_cursor() {
    saved_[active_] = {row_, column_, pen_, modes_.origin, charsets_, gl_, true};
}

void TerminalScreen::restore_cursor() {
    SavedCursor& saved = saved_[active_];
    if (!saved.saved) {
        // Nothing saved: xterm restores the power-on state (home, default pen).
        saved = SavedCursor{};
    }
    row_ = std::min(saved.row, height_ - 1);
    column_ = std::min(saved.column, width_ - 1);
    wrap_pending_ = false;
    pen_ = saved.pen;
    modes_.origin = saved.origin;
    charsets_ = saved.charsets;
    gl_ = saved.gl;
    single_shift_ = 0;
    ascii_prints_plainly_ = charsets_[gl_] == Charset::Ascii;
}

// Cursor, pen and modes are shared by the grids and stay as they are. The rows are touched because
// the changed flags tell of edits within a grid, while here another grid comes into view without
// any.
void TerminalScreen::switch_grid(std::size_t index) {
    if (index == active_) return;
    active_ = index;
    for (std::size_t r = 0; r < height_; ++r)
        grids_[active_].touch(r);
}

// The soft part resets some modes, the pen, the region, the character sets and the saved cursors,
// and leaves the text, the cursor's position and the mouse modes. The hard part goes on to all
// modes, both grids and the tab stops; neither touches the history.
void TerminalScreen::reset(bool hard) {
    modes_.insert = false;
    modes_.origin = false;
    modes_.autowrap = true;
    modes_.cursor_visible = true;
    modes_.application_cursor = false;
    modes_.application_keypad = false;
    pen_ = TermCell{};
    top_ = 0;
    bottom_ = height_;
    charsets_ = {};
    gl_ = 0;
    single_shift_ = 0;
    ascii_prints_plainly_ = true;
    saved_ = {};
    wrap_pending_ = false;
    if (!hard) return;
    modes_ = TerminalModes{};
    switch_grid(0);
    // pen_ is back at its default by now, so blank() is a default blank; a pen still coloured
    // would fill the screen with its background.
    for (TerminalGrid& grid : grids_)
        grid.fill_rows(0, height_, blank());
    for (std::size_t c = 0; c < width_; ++c)
        tab_stops_[c] = c % 8 == 0 ? 1 : 0;
    move_to(0, 0);
    last_printed_ = 0;
}

// ---- Control sequences: what each row of the table runs ----

void TerminalScreen::ignore(const vt::Params&) {}

void TerminalScreen::insert_characters(const vt::Params& params) {
    wrap_pending_ = false;
    // The grid clips the count, so 65535 simply blanks the row from the cursor on.
    active().insert_cells(row_, column_, count(params), blank());
}

void TerminalScreen::delete_characters(const vt::Params& params) {
    wrap_pending_ = false;
    active().delete_cells(row_, column_, count(params), blank());
}

// Unlike delete_characters, this shifts nothing: the cells are blanked where they stand.
void TerminalScreen::erase_characters(const vt::Params& params) {
    wrap_pending_ = false;
    const std::size_t n = std::min(count(params), width_ - column_);
    erase_cells(row_, column_, column_ + n, false);
}

void TerminalScreen::cursor_up(const vt::Params& params) {
    move_rows(-static_cast<std::ptrdiff_t>(count(params)));
}

void TerminalScreen::cursor_down(const vt::Params& params) {
    move_rows(static_cast<std::ptrdiff_t>(count(params)));
}

void TerminalScreen::cursor_forward(const vt::Params& params) {
    move_columns(static_cast<std::ptrdiff_t>(count(params)));
}

void TerminalScreen::cursor_backward(const vt::Params& params) {
    move_columns(-static_cast<std::ptrdiff_t>(count(params)));
}

void TerminalScreen::cursor_next_line(const vt::Params& params) {
    move_rows(static_cast<std::ptrdiff_t>(count(params)));
    // move_rows has already cancelled a pending wrap, so only the column is left to set.
    column_ = 0;
}

void TerminalScreen::cursor_previous_line(const vt::Params& params) {
    move_rows(-static_cast<std::ptrdiff_t>(count(params)));
    column_ = 0;
}

// Parameters count from 1 and cells from 0, hence the subtraction; count() gives at least 1, so it
// cannot go below zero.
void TerminalScreen::cursor_column_absolute(const vt::Params& params) {
    move_to(row_, count(params) - 1);
}

void TerminalScreen::cursor_column_relative(const vt::Params& params) {
    move_columns(static_cast<std::ptrdiff_t>(count(params)));
}

// The column is passed through unchanged, and the row follows origin mode as in cursor_position.
void TerminalScreen::cursor_row_absolute(const vt::Params& params) {
    move_to_origin_relative(count(params) - 1, column_);
}

void TerminalScreen::cursor_row_relative(const vt::Params& params) {
    move_rows(static_cast<std::ptrdiff_t>(count(params)));
}

// CSI H without parameters means 1;1, the top left corner, or the first row of the region under
// origin mode.
void TerminalScreen::cursor_position(const vt::Params& params) {
    move_to_origin_relative(count(params, 0) - 1, count(params, 1) - 1);
}

void TerminalScreen::tab_forward_n(const vt::Params& params) {
    tab_forward(count(params));
}

void TerminalScreen::tab_backward_n(const vt::Params& params) {
    tab_backward(count(params));
}

void TerminalScreen::clear_tab_stops(const vt::Params& params) {
    switch (param(params, 0)) {
        case 0:
            tab_stops_[column_] = 0;
            break;
        // No stop is left after this, so a tab runs to the last column until new stops are set.
        case 3:
            std::fill(tab_stops_.begin(), tab_stops_.end(), 0);
            break;
        default:
            break;
    }
}

void TerminalScreen::erase_cells(std::size_t r, std::size_t from, std::size_t to, bool selective) {
    TerminalGrid& grid = active();
    if (!selective) {
        grid.fill(r, from, to, blank());
        return;
    }
    // Selective erase spares the cells written under DECSCA protection.
    const TermCell cleared = blank();
    for (std::size_t c = from; c < to; ++c) {
        // Both halves of a wide character are written with the same guarded flag, so it is spared
        // or erased as a whole: filling its first half blanks the second through prepare_write.
        if (grid.row(r)[c].flags & term_cell_flag::guarded) continue;
        grid.fill(r, c, c + 1, cleared);
    }
}

// The cursor keeps its place in each mode; only a pending wrap is dropped.
void TerminalScreen::erase_in_display(std::uint16_t mode, bool selective) {
    wrap_pending_ = false;
    switch (mode) {
        case 0:  // from the cursor to the end
            erase_cells(row_, column_, width_, selective);
            for (std::size_t r = row_ + 1; r < height_; ++r)
                erase_cells(r, 0, width_, selective);
            break;
        case 1:  // from the start to the cursor, inclusive
            for (std::size_t r = 0; r < row_; ++r)
                erase_cells(r, 0, width_, selective);
            erase_cells(row_, 0, column_ + 1, selective);
            break;
        case 2:  // everything
            if (selective) {
                for (std::size_t r = 0; r < height_; ++r)
                    erase_cells(r, 0, width_, true);
            } else {
                // fill_rows remembers the rows as uniform, which makes a repeated clear cheap. The
                // selective loop cannot use it, as protected cells may remain in a row.
                active().fill_rows(0, height_, blank());
            }
            break;
        case 3:  // the history; the screen stays
            if (!selective) history_.clear();
            break;
        default:
            break;
    }
}

// With the cursor at column 10 of 80, mode 0 clears columns 10 to 79, mode 1 clears 0 to 10 and
// mode 2 the whole row.
void TerminalScreen::erase_in_line(std::uint16_t mode, bool selective) {
    wrap_pending_ = false;
    switch (mode) {
        case 0:
            erase_cells(row_, column_, width_, selective);
            break;
        case 1:
            erase_cells(row_, 0, column_ + 1, selective);
            break;
        case 2:
            erase_cells(row_, 0, width_, selective);
            break;
        default:
            break;
    }
}

void TerminalScreen::erase_display(const vt::Params& params) {
    erase_in_display(param(params, 0), false);
}

void TerminalScreen::erase_display_selective(const vt::Params& params) {
    erase_in_display(param(params, 0), true);
}

void TerminalScreen::erase_line(const vt::Params& params) {
    erase_in_line(param(params, 0), false);
}

void TerminalScreen::erase_line_selective(const vt::Params& params) {
    erase_in_line(param(params, 0), true);
}

// Does nothing with the cursor outside the region. Inside it, the scroll treats row_ as the top,
// so rows above the cursor stay and those pushed past bottom_ are lost.
void TerminalScreen::insert_lines(const vt::Params& params) {
    if (row_ < top_ || row_ >= bottom_) return;
    active().scroll_down(row_, bottom_, count(params), blank());
    column_ = 0;
    wrap_pending_ = false;
}

void TerminalScreen::delete_lines(const vt::Params& params) {
    if (row_ < top_ || row_ >= bottom_) return;
    // Deleting from row 0 pushes rows off the top just as scrolling does, so they are kept. row_
    // is at least top_ here, so the region begins at 0 as well, and the count is clipped to leave
    // out rows below it.
    if (row_ == 0) keep_top_rows(std::min(count(params), bottom_));
    active().scroll_up(row_, bottom_, count(params), blank());
    column_ = 0;
    wrap_pending_ = false;
}

// The cursor stays where it is, whereas delete_lines moves it to column 0.
void TerminalScreen::scroll_up(const vt::Params& params) {
    scroll_region_up(count(params));
}

void TerminalScreen::scroll_down(const vt::Params& params) {
    // With five parameters this is xterm's mouse highlight tracking, which is not supported.
    if (params.size() > 1) return;
    scroll_region_down(count(params));
}

void TerminalScreen::repeat_character(const vt::Params& params) {
    // A hard reset sets this to 0, leaving nothing to repeat.
    if (last_printed_ == 0) return;
    const int width = vt::character_width(last_printed_);
    if (width == 0) return;
    std::size_t n = count(params);
    // Once the cursor has reached the bottom and every row has been scrolled in afresh, the
    // result repeats with every line's worth of characters: a huge count costs no more than two
    // screenfuls and a line.
    const std::size_t per_line = width_ / static_cast<std::size_t>(width);
    if (per_line == 0) return;
    const std::size_t settled = per_line * (2 * height_ + 1);
    // On 80 by 24 with a narrow character, per_line is 80 and settled is 3920. A count of 65535
    // becomes 3920 + 61615 % 80 = 3935, which leaves the cursor in the same column, as both counts
    // are 15 past a multiple of 80.
    if (n > settled + per_line) n = settled + (n - settled) % per_line;
    // put is used and not print, because last_printed_ is already translated: a 'q' printed as
    // ASCII stays a 'q' even if line drawing has been selected since.
    for (std::size_t i = 0; i < n; ++i)
        put(last_printed_, width);
}

void TerminalScreen::primary_attributes(const vt::Params& params) {
    // Only the plain request, with parameter 0 or none, gets an answer.
    if (param(params, 0) != 0) return;
    reply("\x1b[?62;22c");  // a VT220 with ANSI colour
}

void TerminalScreen::secondary_attributes(const vt::Params& params) {
    if (param(params, 0) != 0) return;
    reply("\x1b[>1;10;0c");  // VT220, firmware 10, no options
}

void TerminalScreen::device_status(const vt::Params& params) {
    switch (param(params, 0)) {
        case 5:
            reply("\x1b[0n");  // ready, no malfunction
            break;
        case 6: {
            // Under origin mode the row counts from the region's top. The min keeps the
            // subtraction from wrapping around when the cursor is above the region. With top_ at 4
            // and row_ at 6, the report says row 3.
            const std::size_t row = modes_.origin ? row_ - std::min(row_, top_) : row_;
            reply("\x1b[" + std::to_string(row + 1) + ";" + std::to_string(column_ + 1) + "R");
            break;
        }
        default:
            break;
    }
}

// Reports the same position as case 6 of device_status, in the private form with a fixed page
// number of 1 at the end.
void TerminalScreen::dec_device_status(const vt::Params& params) {
    if (param(params, 0) != 6) return;
    const std::size_t row = modes_.origin ? row_ - std::min(row_, top_) : row_;
    reply("\x1b[?" + std::to_string(row + 1) + ";" + std::to_string(column_ + 1) + ";1R");
}

void TerminalScreen::set_ansi_modes(const vt::Params& params) {
    // One sequence may name several modes; they are applied from left to right.
    for (std::size_t i = 0; i < params.size(); ++i)
        ansi_mode(params.first(i), true);
}

void TerminalScreen::reset_ansi_modes(const vt::Params& params) {
    for (std::size_t i = 0; i < params.size(); ++i)
        ansi_mode(params.first(i), false);
}

void TerminalScreen::ansi_mode(std::uint16_t mode, bool on) {
    if (mode == 4) modes_.insert = on;  // IRM; the other ANSI modes are not supported
}

void TerminalScreen::set_dec_modes(const vt::Params& params) {
    for (std::size_t i = 0; i < params.size(); ++i)
        dec_mode(params.first(i), true);
}

void TerminalScreen::reset_dec_modes(const vt::Params& params) {
    for (std::size_t i = 0; i < params.size(); ++i)
        dec_mode(params.first(i), false);
}

void TerminalScreen::dec_mode(std::uint16_t mode, bool on) {
    // The tracking modes replace one another, and switching one off counts only if it is the
    // current one: after 1000 and then 1003 are set, resetting 1000 leaves Motion on.
    const auto mouse = [&](MouseTracking tracking) {
        if (on) {
            modes_.mouse = tracking;
        } else if (modes_.mouse == tracking) {
            modes_.mouse = MouseTracking::Off;
        }
    };
    switch (mode) {
        case 1:
            modes_.application_cursor = on;
            break;
        case 6:
            // The flag is set before the cursor goes home, so home is the region's first row when
            // the mode is turned on and the screen's first row when it is turned off.
            modes_.origin = on;
            move_to_origin_relative(0, 0);
            break;
        case 7:
            modes_.autowrap = on;
            // put carries out a pending wrap without asking for autowrap, so one left over here
            // would still move the next character to a new row.
            if (!on) wrap_pending_ = false;
            break;
        case 25:
            modes_.cursor_visible = on;
            break;
        case 47:  // the alternate grid, as it was
            switch_grid(on ? 1 : 0);
            break;
        case 1047:  // the alternate grid, cleared when left
            // Cleared before the switch, while active() is still the alternate grid. The test on
            // active_ keeps the main grid from being wiped when it is the one shown.
            if (!on && active_ == 1) active().fill_rows(0, height_, blank());
            switch_grid(on ? 1 : 0);
            break;
        case 1048:
            if (on) {
                save_cursor();
            } else {
                restore_cursor();
            }
            break;
        case 1049:  // DECSC, then the alternate grid cleared; back to the main grid and DECRC
            // The order ties both halves to the main grid's slot: entering saves before the
            // switch, leaving restores after it. The clear falls on the alternate grid because it
            // follows the switch.
            if (on) {
                save_cursor();
                switch_grid(1);
                active().fill_rows(0, height_, blank());
            } else {
                switch_grid(0);
                restore_cursor();
            }
            break;
        case 66:
            modes_.application_keypad = on;
            break;
        case 1000:
            mouse(MouseTracking::Clicks);
            break;
        case 1002:
            mouse(MouseTracking::Drags);
            break;
        case 1003:
            mouse(MouseTracking::Motion);
            break;
        case 1004:
            modes_.focus_events = on;
            break;
        case 1006:
            modes_.mouse_sgr = on;
            break;
        case 2004:
            modes_.bracketed_paste = on;
            break;
        default:  // 12 (blinking cursor), 1034 (meta key) and the rest change nothing drawn
            break;
    }
}

void TerminalScreen::select_graphic_rendition(const vt::Params& params) {
    namespace a = term_attribute;
    // The same as SGR 0. pen_.flags is left alone in both, so protection set by DECSCA outlasts a
    // reset of the colours.
    if (params.empty()) {
        pen_.foreground = pen_.background = TermColor{};
        pen_.attributes = 0;
        return;
    }
    // An extended colour: 5;n or 2;r;g;b after 38, 48 or 58, either as the following
    // parameters (38;5;n) or as sub-parameters (38:5:n, 38:2::r:g:b, 38:2:r:g:b). `i` moves past
    // what was read. Nothing when the form is incomplete or out of range.
    const auto extended = [&](std::size_t& i) -> std::optional<TermColor> {
        const std::span<const std::uint16_t> group = params.group(i);
        // Sub-parameters form one group, so i need not move: whatever the group holds, the loop
        // below goes on with the next one.
        if (group.size() > 1) {
            if (group[1] == 5 && group.size() >= 3 && group[2] <= 255)
                return TermColor::palette(static_cast<std::uint8_t>(group[2]));
            if (group[1] == 2 && group.size() >= 5) {
                // 38:2::r:g:b has six entries, so red is at index 3; 38:2:r:g:b has five, and red
                // is at 2.
                const std::size_t at = group.size() >= 6 ? 3 : 2;  // after the colour space
                if (group[at] > 255 || group[at + 1] > 255 || group[at + 2] > 255) return {};
                return TermColor::rgb(static_cast<std::uint8_t>(group[at]),
                                      static_cast<std::uint8_t>(group[at + 1]),
                                      static_cast<std::uint8_t>(group[at + 2]));
            }
            return {};
        }
        if (i + 1 >= params.size()) return {};
        const std::uint16_t form = params.first(i + 1);
        if (form == 5) {
            // A form that is cut short uses up what is left, so that its numbers are not read as
            // attributes.
            if (i + 2 >= params.size()) {
                i = params.size();
                return {};
            }
            const std::uint16_t index = params.first(i + 2);
            // i ends on the last parameter read and the loop steps past it: 38;5;196 takes i from
            // 0 to 2. It moves before the range test, so an index of 300 is skipped along with its
            // form.
            i += 2;
            if (index > 255) return {};
            return TermColor::palette(static_cast<std::uint8_t>(index));
        }
        if (form == 2) {
            if (i + 4 >= params.size()) {
                i = params.size();
                return {};
            }
            const std::uint16_t r = params.first(i + 2), g = params.first(i + 3),
                                b = params.first(i + 4);
            // 38;2;255;128;0 takes i from 0 to 4, again before the range test.
            i += 4;
            if (r > 255 || g > 255 || b > 255) return {};
            return TermColor::rgb(static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                                  static_cast<std::uint8_t>(b));
        }
        // Only the unknown form number is skipped; what follows is read as ordinary attributes.
        ++i;
        return {};
    };
    const auto set = [&](std::uint8_t attribute, bool on) {
        pen_.attributes = on ? pen_.attributes | attribute
                             : pen_.attributes & static_cast<std::uint8_t>(~attribute);
    };
    for (std::size_t i = 0; i < params.size(); ++i) {
        const std::uint16_t value = params.first(i);
        switch (value) {
            case 0:
                pen_.foreground = pen_.background = TermColor{};
                pen_.attributes = 0;
                break;
            case 1:
                set(a::bold, true);
                break;
            case 2:
                set(a::dim, true);
                break;
            case 3:
                set(a::italic, true);
                break;
            case 4: {  // 4:0 is "no underline"; 4:1 to 4:5 are underline styles
                // A plain 4 is a group of one and underlines; with a sub-parameter, each value but
                // 0 gives the same single underline.
                const auto group = params.group(i);
                set(a::underline, group.size() < 2 || group[1] != 0);
                break;
            }
            case 5:
            case 6:
                set(a::blink, true);
                break;
            case 7:
                set(a::inverse, true);
                break;
            case 8:
                set(a::invisible, true);
                break;
            case 9:
                set(a::strikethrough, true);
                break;
            case 21:  // doubly underlined
                set(a::underline, true);
                break;
            // One code ends both bold and dim.
            case 22:
                set(a::bold | a::dim, false);
                break;
            case 23:
                set(a::italic, false);
                break;
            case 24:
                set(a::underline, false);
                break;
            case 25:
                set(a::blink, false);
                break;
            case 27:
                set(a::inverse, false);
                break;
            case 28:
                set(a::invisible, false);
                break;
            case 29:
                set(a::strikethrough, false);
                break;
            case 38:
                if (auto color = extended(i)) pen_.foreground = *color;
                break;
            case 39:
                pen_.foreground = TermColor{};
                break;
            case 48:
                if (auto color = extended(i)) pen_.background = *color;
                break;
            case 49:
                pen_.background = TermColor{};
                break;
            case 58:  // the underline colour: read as one unit, not drawn
                // Called for its effect on i: otherwise 58;5;9 would go on with 5 and 9 and turn
                // on blinking and strikethrough.
                extended(i);
                break;
            default:
                if (value >= 30 && value <= 37) {
                    pen_.foreground = TermColor::indexed(static_cast<std::uint8_t>(value - 30));
                } else if (value >= 40 && value <= 47) {
                    pen_.background = TermColor::indexed(static_cast<std::uint8_t>(value - 40));
                } else if (value >= 90 && value <= 97) {
                    // The bright colours follow the eight normal ones in the palette: 91 gives
                    // index 9, and 104 below gives 12.
                    pen_.foreground = TermColor::indexed(static_cast<std::uint8_t>(value - 82));
                } else if (value >= 100 && value <= 107) {
                    pen_.background = TermColor::indexed(static_cast<std::uint8_t>(value - 92));
                }
                break;
        }
    }
}

void TerminalScreen::soft_reset(const vt::Params&) {
    reset(false);
}

// Affects characters printed from now on, which selective erasing then skips. A parameter other
// than 1 ends the protection.
void TerminalScreen::select_protection(const vt::Params& params) {
    if (param(params, 0) == 1) {
        pen_.flags |= term_cell_flag::guarded;
    } else {
        pen_.flags &= static_cast<std::uint8_t>(~term_cell_flag::guarded);
    }
}

void TerminalScreen::set_scrolling_region(const vt::Params& params) {
    // Rows arrive counted from 1 with the last one included, and are kept from 0 with an exclusive
    // end: 5;20 gives top_ 4 and bottom_ 20. A bottom that is missing, 0 or too large means the
    // screen's last row.
    const std::size_t top = count(params, 0) - 1;
    const std::size_t bottom =
        std::min<std::size_t>(param(params, 1) == 0 ? height_ : param(params, 1), height_);
    // 5;5 compares 5 with 5 and is ignored, leaving the former region and the cursor as they were.
    if (top + 1 >= bottom) return;  // a region holds at least two rows
    top_ = top;
    bottom_ = bottom;
    // Comes after the new margins are stored, because home under origin mode is the new region's
    // first row.
    move_to_origin_relative(0, 0);
}

void TerminalScreen::save_cursor_csi(const vt::Params&) {
    save_cursor();
}

void TerminalScreen::restore_cursor_csi(const vt::Params&) {
    restore_cursor();
}

// ---- Escape sequences ----

void TerminalScreen::esc_save_cursor(char) {
    save_cursor();
}

void TerminalScreen::esc_restore_cursor(char) {
    restore_cursor();
}

void TerminalScreen::esc_index(char) {
    line_feed();
}

void TerminalScreen::esc_next_line(char) {
    column_ = 0;
    line_feed();
}

void TerminalScreen::esc_tab_set(char) {
    tab_stops_[column_] = 1;
}

void TerminalScreen::esc_reverse_index(char) {
    reverse_index();
}

void TerminalScreen::esc_full_reset(char) {
    reset(true);
}

void TerminalScreen::esc_keypad_application(char) {
    modes_.application_keypad = true;
}

void TerminalScreen::esc_keypad_numeric(char) {
    modes_.application_keypad = false;
}

// A slot may be changed while another is in use, so the fast-path flag is worked out from gl_ and
// not from g. A set that is not supported leaves the slot as it was.
void TerminalScreen::designate(std::size_t g, char final) {
    switch (final) {
        case '0':
            charsets_[g] = Charset::DecGraphics;
            break;
        case 'A':
            charsets_[g] = Charset::British;
            break;
        case 'B':
            charsets_[g] = Charset::Ascii;
            break;
        default:  // other national sets are not supported
            return;
    }
    ascii_prints_plainly_ = charsets_[gl_] == Charset::Ascii && !single_shift_;
}

void TerminalScreen::esc_designate_g0(char final) {
    designate(0, final);
}

void TerminalScreen::esc_designate_g1(char final) {
    designate(1, final);
}

void TerminalScreen::esc_designate_g2(char final) {
    designate(2, final);
}

void TerminalScreen::esc_designate_g3(char final) {
    designate(3, final);
}

// A locking shift stays in force until another one replaces it, unlike the single shifts below.
void TerminalScreen::esc_lock_shift_g2(char) {
    gl_ = 2;
    ascii_prints_plainly_ = charsets_[gl_] == Charset::Ascii && !single_shift_;
}

void TerminalScreen::esc_lock_shift_g3(char) {
    gl_ = 3;
    ascii_prints_plainly_ = charsets_[gl_] == Charset::Ascii && !single_shift_;
}

// Closing the fast path sends the next text through translate, which uses G2 for one character and
// then drops the shift: of "ab" only the a comes from G2.
void TerminalScreen::esc_single_shift_g2(char) {
    single_shift_ = 2;
    ascii_prints_plainly_ = false;
}

void TerminalScreen::esc_single_shift_g3(char) {
    single_shift_ = 3;
    ascii_prints_plainly_ = false;
}

// The cells take default colours, not the pen's. The margins go back to the full screen, while
// origin mode and the pen are left as they are.
void TerminalScreen::esc_alignment_test(char) {
    top_ = 0;
    bottom_ = height_;
    TermCell e;
    e.character = U'E';
    active().fill_rows(0, height_, e);
    move_to(0, 0);
}

void TerminalScreen::esc_ignore(char) {}

// ---- Operating system commands ----

void TerminalScreen::osc_dispatch(std::span<const std::uint8_t> bytes) {
    // "0;title" and "2;title" set the window title; "10;?" and "11;?" ask for the default
    // foreground and background; "1;…" (icon name) and the rest are ignored.
    std::size_t at = 0;
    unsigned command = 0;
    // The bound on command ends the reading before a long row of digits could overflow: 12345 is
    // read as far as 1234, and the next byte is then no semicolon, so the sequence is dropped.
    while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9' && command < 1000)
        command = command * 10 + (bytes[at++] - '0');
    if (at >= bytes.size() || bytes[at] != ';') return;
    ++at;
    if (command == 10 || command == 11) {
        // Only the question is answered; a request to set the colour is ignored.
        if (bytes.size() - at != 1 || bytes[at] != '?') return;
        const std::uint32_t rgb = command == 10 ? reported_foreground_ : reported_background_;
        // xterm's form: 16 bits per channel, each byte twice.
        std::array<char, 32> text{};
        // A colour of 0x1e2030 becomes rgb:1e1e/2020/3030, 18 characters, which fits the buffer
        // with its terminator.
        std::snprintf(text.data(), text.size(), "rgb:%02x%02x/%02x%02x/%02x%02x",
                      (rgb >> 16) & 0xFF, (rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, (rgb >> 8) & 0xFF,
                      rgb & 0xFF, rgb & 0xFF);
        // The answer ends the way the question did, with BEL or with ESC and a backslash.
        reply("\x1b]" + std::to_string(command) + ";" + text.data() +
              (parser_.osc_ended_by_bel() ? "\x07" : "\x1b\\"));
        return;
    }
    // The text after the first semicolon is taken whole, so 2;a;b passes on a;b as the title.
    if (command != 0 && command != 2) return;
    // Shown in the session's header beside what Remote says itself: cleaned as any text a peer
    // sends (no control characters, no bidirectional overrides that could reorder the header).
    title_ = peer_text({reinterpret_cast<const char*>(bytes.data()) + at, bytes.size() - at},
                       max_title_characters);
}

}  // namespace remote
