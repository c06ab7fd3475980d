// The terminal of an SSH session, as an xterm-compatible emulator: the parser turns the remote
// program's bytes into events, this class interprets them (cursor, pen, modes, scrolling region,
// tab stops, character sets, title, replies) and edits the cells of the main or the alternate
// grid. The decision on every control sequence is one row of the table in
// control_sequences.cpp. Owned by the session's handle; UI thread only.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vt/parser.hpp"
#include "vt/terminal_cell.hpp"
#include "vt/terminal_grid.hpp"
#include "vt/terminal_history.hpp"

namespace remote {

// Which pointer events the remote program asked to receive (DECSET 1000, 1002, 1003).
enum class MouseTracking : std::uint8_t { Off, Clicks, Drags, Motion };

// The modes a program sets with SM/RM and DECSET/DECRST (and DECKPAM/DECKPNM).
struct TerminalModes {
    bool autowrap = true;             // DECAWM (?7)
    bool origin = false;              // DECOM (?6): rows count from the scrolling region's top
    bool insert = false;              // IRM (4)
    bool cursor_visible = true;       // DECTCEM (?25)
    bool application_cursor = false;  // DECCKM (?1): cursor keys send ESC O
    bool application_keypad = false;  // DECKPAM / DECKPNM, DECNKM (?66)
    bool bracketed_paste = false;     // ?2004
    bool focus_events = false;        // ?1004
    MouseTracking mouse = MouseTracking::Off;
    bool mouse_sgr = false;  // ?1006: mouse reports in the SGR form

    bool operator==(const TerminalModes&) const = default;
};

// Called once per reply (device attributes, status and cursor reports), in order. It returns
// false when the reply could not be queued; the screen then counts it as dropped.
using TerminalReplyHandler = std::function<bool(std::string_view reply)>;

class TerminalScreen {
  public:
    // Sizes are clamped to 1 … max_columns and 1 … max_rows.
    static constexpr std::size_t max_columns = 1000;
    static constexpr std::size_t max_rows = 500;
    // The window title: at most this many characters are kept ("…" marking a cut), control
    // characters and bidirectional overrides shown as U+FFFD, line breaks as spaces.
    static constexpr std::size_t max_title_characters = 256;

    TerminalScreen(std::size_t width, std::size_t height);

    // Runs the parser over the chunk. Feeding a chunk in pieces gives the same result as
    // feeding it whole.
    void feed(std::span<const std::uint8_t> bytes);
    void feed(std::string_view bytes) {
        feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }

    // A new size for both grids: content kept top-left and clipped (no rewrapping), the cursor
    // clamped, the scrolling region reset to the whole screen. When the main screen gets too
    // short for the cursor's row, the rows above it go into the history first, so the cursor
    // and what was written just above it stay on show.
    void resize(std::size_t width, std::size_t height);

    // Replies go to `handler`; with none, they are dropped without being counted.
    void set_reply_handler(TerminalReplyHandler handler) { reply_ = std::move(handler); }
    // The default colours (0xRRGGBB) reported to programs that ask (OSC 10 and 11 with "?"): vim
    // picks its colours for a dark or a light background by them. They start as the dark
    // terminal palette's.
    void set_reported_colors(std::uint32_t foreground, std::uint32_t background) {
        reported_foreground_ = foreground;
        reported_background_ = background;
    }
    static constexpr std::uint32_t default_reported_foreground = 0xd3d7cf;
    static constexpr std::uint32_t default_reported_background = 0x1b1d21;
    std::uint64_t dropped_replies() const { return dropped_replies_; }

    std::size_t width() const { return width_; }
    std::size_t height() const { return height_; }
    // The cursor is always on a cell: after a character printed in the last column it stays
    // there with a wrap pending (the next printed character goes to the next line first).
    std::size_t cursor_row() const { return row_; }
    std::size_t cursor_column() const { return column_; }
    bool wrap_pending() const { return wrap_pending_; }

    const TerminalModes& modes() const { return modes_; }
    bool alternate_screen() const { return active_ == 1; }
    // The title set by OSC 0 or OSC 2, as valid UTF-8.
    const std::string& title() const { return title_; }
    // What printed characters get: colours and attributes (the character is unused).
    const TermCell& pen() const { return pen_; }
    // The scrolling region, rows [top, bottom).
    std::size_t region_top() const { return top_; }
    std::size_t region_bottom() const { return bottom_; }

    // The grid on show (the alternate one while a full-screen program has it).
    const TerminalGrid& grid() const { return grids_[active_]; }
    // Row `r` (0 at the top) of the grid on show, exactly width cells.
    std::span<const TermCell> row(std::size_t r) const { return grid().row(r); }
    const TermCell& cell(std::size_t r, std::size_t c) const { return row(r)[c]; }
    std::span<const char32_t> marks(std::size_t r, std::size_t c) const {
        return grid().marks(r, c);
    }
    // Rows changed since the last clear_changed() (a grid switch changes every row).
    bool row_changed(std::size_t r) const { return grid().row_changed(r); }
    void clear_changed() { grids_[active_].clear_changed(); }

    // Whether row `r` of the grid on show went on to the next row by autowrap (its text and the
    // next row's are one line).
    bool row_wrapped(std::size_t r) const { return grid().wrapped(r); }

    // ---- History: the lines that scrolled off the top of the main screen ----
    //
    // A line goes into the history when the main grid scrolls up with the scrolling region's
    // top at the first row: by LF, VT, FF, IND or NEL at the region's bottom, by SU, and by DL
    // with the cursor on the first row (the deleted lines go, as they leave through the top).
    // Nothing else pushes: not a region that starts lower, not the alternate grid, not ED 2
    // (the cleared screen is lost) and not a resize (the grid keeps its top rows and no line
    // is rewrapped). ED 3 clears the history; RIS keeps it. Lines keep their cells as written,
    // so a line from a wider screen has more cells than width().
    static constexpr std::size_t default_scrollback_lines = 10000;
    // Limits above this are lowered to it.
    static constexpr std::size_t max_scrollback_lines = 1000000;
    // 0 turns history off; a lower limit drops the oldest lines.
    void set_scrollback_limit(std::size_t lines) {
        history_.set_limit(std::min(lines, max_scrollback_lines));
    }
    std::size_t scrollback_limit() const { return history_.limit(); }
    // Lines kept above the main screen.
    std::size_t history_size() const { return history_.size(); }
    // History line i: 0 is the oldest, history_size() - 1 the line just above the screen. Its
    // trailing default blanks are cut off (an empty line has no cells). Valid until the next
    // feed, limit change or clear_history().
    std::span<const TermCell> history_row(std::size_t i) const { return history_.row(i); }
    std::span<const char32_t> history_marks(std::size_t i, std::size_t column) const {
        return history_.marks(i, column);
    }
    // Whether history line i went on to the next line by autowrap.
    bool history_wrapped(std::size_t i) const { return history_.wrapped(i); }
    // The width of the screen when history line i was written: its cells past history_row(i)
    // up to this were default blanks.
    std::size_t history_columns(std::size_t i) const { return history_.columns(i); }
    // Lines that ever left the top of the main screen (also while the limit is 0): it only
    // grows, so it numbers lines for good. History line i is absolute line
    // history_pushed() - history_size() + i; row r of the screen is history_pushed() + r.
    std::uint64_t history_pushed() const { return history_.pushed(); }
    // Memory held by the history.
    std::size_t history_bytes() const { return history_.bytes(); }
    void clear_history() { history_.clear(); }

    // BEL characters received outside strings (a BEL that ends an OSC string is not one).
    std::uint64_t bells() const { return bells_; }

    // Parser events.
    void print(char32_t character);
    void print_ascii(std::string_view run);
    void execute(char32_t control);
    void csi_dispatch(const vt::Params& params, std::string_view intermediates, char final);
    void esc_dispatch(std::string_view intermediates, char final);
    void osc_dispatch(std::span<const std::uint8_t> bytes);
    void dcs_hook(const vt::Params&, std::string_view, char) {}
    void dcs_put(std::uint8_t) {}
    void dcs_unhook() {}

  private:
    friend struct ControlSequences;

    enum class Charset : std::uint8_t { Ascii, DecGraphics, British };

    // What DECSC saves and DECRC restores (one per grid, as xterm keeps them).
    struct SavedCursor {
        std::size_t row = 0;
        std::size_t column = 0;
        TermCell pen;
        bool origin = false;
        std::array<Charset, 4> charsets{};
        std::uint8_t gl = 0;
        bool saved = false;
    };

    TerminalGrid& active() { return grids_[active_]; }
    // An erased cell: blank, in the pen's background (xterm's background colour erase).
    TermCell blank() const;
    TermCell pen_cell(char32_t character) const;
    char32_t translate(char32_t character);
    void put(char32_t character, int width);
    void join_previous(char32_t mark);
    void wrap_line();

    // Cursor movement (every one clears a pending wrap).
    void move_to(std::size_t row, std::size_t column);
    void move_to_origin_relative(std::size_t row, std::size_t column);
    void move_rows(std::ptrdiff_t by);
    void move_columns(std::ptrdiff_t by);
    void line_feed();
    void reverse_index();
    void tab_forward(std::size_t n);
    void tab_backward(std::size_t n);
    void scroll_region_up(std::size_t n);
    // Rows [0, n) of the main grid into the history, before they scroll off.
    void keep_top_rows(std::size_t n);
    void scroll_region_down(std::size_t n);
    void save_cursor();
    void restore_cursor();
    void switch_grid(std::size_t index);
    void reset(bool hard);
    void reply(std::string_view bytes);

    // Control sequences, as the table in control_sequences.cpp names them.
    void insert_characters(const vt::Params& params);
    void cursor_up(const vt::Params& params);
    void cursor_down(const vt::Params& params);
    void cursor_forward(const vt::Params& params);
    void cursor_backward(const vt::Params& params);
    void cursor_next_line(const vt::Params& params);
    void cursor_previous_line(const vt::Params& params);
    void cursor_column_absolute(const vt::Params& params);
    void cursor_position(const vt::Params& params);
    void tab_forward_n(const vt::Params& params);
    void erase_display(const vt::Params& params);
    void erase_display_selective(const vt::Params& params);
    void erase_line(const vt::Params& params);
    void erase_line_selective(const vt::Params& params);
    void insert_lines(const vt::Params& params);
    void delete_lines(const vt::Params& params);
    void delete_characters(const vt::Params& params);
    void scroll_up(const vt::Params& params);
    void scroll_down(const vt::Params& params);
    void erase_characters(const vt::Params& params);
    void tab_backward_n(const vt::Params& params);
    void cursor_column_relative(const vt::Params& params);
    void repeat_character(const vt::Params& params);
    void primary_attributes(const vt::Params& params);
    void secondary_attributes(const vt::Params& params);
    void cursor_row_absolute(const vt::Params& params);
    void cursor_row_relative(const vt::Params& params);
    void clear_tab_stops(const vt::Params& params);
    void set_ansi_modes(const vt::Params& params);
    void reset_ansi_modes(const vt::Params& params);
    void set_dec_modes(const vt::Params& params);
    void reset_dec_modes(const vt::Params& params);
    void select_graphic_rendition(const vt::Params& params);
    void device_status(const vt::Params& params);
    void dec_device_status(const vt::Params& params);
    void soft_reset(const vt::Params& params);
    void select_protection(const vt::Params& params);
    void set_scrolling_region(const vt::Params& params);
    void save_cursor_csi(const vt::Params& params);
    void restore_cursor_csi(const vt::Params& params);
    void ignore(const vt::Params& params);

    void ansi_mode(std::uint16_t mode, bool on);
    void dec_mode(std::uint16_t mode, bool on);
    void erase_in_display(std::uint16_t mode, bool selective);
    void erase_in_line(std::uint16_t mode, bool selective);
    void erase_cells(std::size_t r, std::size_t from, std::size_t to, bool selective);

    // Escape sequences.
    void esc_save_cursor(char);
    void esc_restore_cursor(char);
    void esc_index(char);
    void esc_next_line(char);
    void esc_tab_set(char);
    void esc_reverse_index(char);
    void esc_full_reset(char);
    void esc_keypad_application(char);
    void esc_keypad_numeric(char);
    void esc_designate_g0(char final);
    void esc_designate_g1(char final);
    void esc_designate_g2(char final);
    void esc_designate_g3(char final);
    void esc_lock_shift_g2(char);
    void esc_lock_shift_g3(char);
    void esc_single_shift_g2(char);
    void esc_single_shift_g3(char);
    void esc_alignment_test(char);
    void esc_ignore(char);
    void designate(std::size_t g, char final);

    std::size_t width_;
    std::size_t height_;
    std::array<TerminalGrid, 2> grids_;
    TerminalHistory history_{default_scrollback_lines};
    std::size_t active_ = 0;
    std::size_t row_ = 0;
    std::size_t column_ = 0;
    bool wrap_pending_ = false;
    TermCell pen_;
    std::size_t top_ = 0;  // scrolling region, rows [top_, bottom_)
    std::size_t bottom_ = 0;
    TerminalModes modes_;
    std::vector<std::uint8_t> tab_stops_;  // per column
    std::array<Charset, 4> charsets_{};    // G0–G3
    std::uint8_t gl_ = 0;                  // which of G0–G3 prints (SI, SO, LS2, LS3)
    std::uint8_t single_shift_ = 0;        // 2 or 3 for the next character only (SS2, SS3)
    bool ascii_prints_plainly_ = true;     // no shift or designation changes ASCII
    std::array<SavedCursor, 2> saved_;     // per grid
    char32_t last_printed_ = 0;            // for REP; 0 when nothing may be repeated
    std::string title_;
    TerminalReplyHandler reply_;
    std::uint64_t dropped_replies_ = 0;
    std::uint64_t bells_ = 0;
    std::uint32_t reported_foreground_ = default_reported_foreground;
    std::uint32_t reported_background_ = default_reported_background;
    vt::Parser parser_;
};

}  // namespace remote
