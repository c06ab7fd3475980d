// The terminal of an SSH session: a fixed grid of cells with a cursor and a pen (foreground
// colour and bold), driven by the byte stream the remote shell writes. It prints with deferred
// wrap, follows the basic controls, moves the cursor, erases and sets foreground colours; every
// other sequence is consumed and ignored. There is no scrollback, no background colour and no
// reply to the remote side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vt/parser.hpp"

namespace remote {

// Default, or one of the 16 indexed colours (0–7 standard, 8–15 bright).
class TermColor {
  public:
    static constexpr TermColor default_color() { return TermColor(default_code); }
    static constexpr TermColor indexed(std::uint8_t index) { return TermColor(index & 0x0F); }

    constexpr bool is_default() const { return code_ == default_code; }
    constexpr std::uint8_t index() const { return code_; }  // meaningful unless default

    constexpr bool operator==(const TermColor&) const = default;

  private:
    static constexpr std::uint8_t default_code = 0xFF;
    constexpr explicit TermColor(std::uint8_t code) : code_(code) {}
    std::uint8_t code_;
};

struct TermCell {
    char32_t character = U' ';
    TermColor foreground = TermColor::default_color();
    bool bold = false;

    constexpr bool operator==(const TermCell&) const = default;
};

class TerminalScreen {
  public:
    // Sides below 1 are raised to 1.
    TerminalScreen(std::size_t width, std::size_t height);

    // Runs the parser over the chunk; the screen reacts to what it recognises.
    void feed(std::span<const std::uint8_t> bytes);
    void feed(std::string_view bytes) {
        feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }

    std::size_t width() const { return width_; }
    std::size_t height() const { return height_; }
    // 0 … width: width is the pending-wrap position past the last column.
    std::size_t cursor_column() const { return column_; }
    std::size_t cursor_row() const { return row_; }
    TermColor pen_foreground() const { return pen_.foreground; }
    bool pen_bold() const { return pen_.bold; }

    // Row `r` (0 at the top), exactly width cells.
    std::span<const TermCell> row(std::size_t r) const {
        return {cells_.data() + row_offset_[r], width_};
    }
    const TermCell& cell(std::size_t r, std::size_t c) const { return row(r)[c]; }

    // Parser events.
    void print(char32_t character);
    void print_ascii(std::string_view run);
    void execute(char32_t control);
    void csi_dispatch(const vt::Params& params, std::string_view intermediates, char final);
    void esc_dispatch(std::string_view, char) {}
    void osc_dispatch(std::span<const std::uint8_t>) {}
    void dcs_hook(const vt::Params&, std::string_view, char) {}
    void dcs_put(std::uint8_t) {}
    void dcs_unhook() {}

  private:
    TermCell* row_cells(std::size_t r) { return cells_.data() + row_offset_[r]; }
    void line_feed();
    void erase(std::size_t r, std::size_t from, std::size_t to);
    void select_graphic_rendition(const vt::Params& params);

    std::size_t width_;
    std::size_t height_;
    std::vector<TermCell> cells_;          // height rows of width cells, one block
    std::vector<std::size_t> row_offset_;  // where each row's cells start: a scroll moves these
    std::size_t column_ = 0;
    std::size_t row_ = 0;
    TermCell pen_;  // its character is unused
    vt::Parser parser_;
};

}  // namespace remote
