#include "vt/terminal_screen.hpp"

#include <algorithm>

namespace remote {

TerminalScreen::TerminalScreen(std::size_t width, std::size_t height)
    : width_(std::max<std::size_t>(width, 1)),
      height_(std::max<std::size_t>(height, 1)),
      cells_(width_ * height_),
      row_offset_(height_) {
    for (std::size_t r = 0; r < height_; ++r)
        row_offset_[r] = r * width_;
}

void TerminalScreen::feed(std::span<const std::uint8_t> bytes) {
    parser_.feed(bytes, *this);
}

void TerminalScreen::print(char32_t character) {
    if (column_ >= width_) {
        column_ = 0;
        line_feed();
    }
    row_cells(row_)[column_] = {character, pen_.foreground, pen_.bold};
    ++column_;
}

void TerminalScreen::print_ascii(std::string_view run) {
    const TermColor foreground = pen_.foreground;
    const bool bold = pen_.bold;
    const char* at = run.data();
    const char* const end = at + run.size();
    while (at < end) {
        if (column_ >= width_) {
            column_ = 0;
            line_feed();
        }
        // As much of the run as fits on this row.
        const std::size_t count =
            std::min<std::size_t>(width_ - column_, static_cast<std::size_t>(end - at));
        TermCell* cell = row_cells(row_) + column_;
        for (std::size_t i = 0; i < count; ++i)
            cell[i] = {static_cast<char32_t>(static_cast<unsigned char>(at[i])), foreground, bold};
        column_ += count;
        at += count;
    }
}

void TerminalScreen::execute(char32_t control) {
    switch (control) {
        case 0x08:  // BS
            if (column_ > 0) column_ = std::min(column_, width_) - 1;
            break;
        case 0x09:  // HT: fixed stops every 8 columns, never past the last one
            column_ = std::min(width_ - 1, column_ / 8 * 8 + 8);
            break;
        case 0x0A:  // LF
        case 0x0B:  // VT
        case 0x0C:  // FF
            line_feed();
            break;
        case 0x0D:  // CR
            column_ = 0;
            break;
        default:
            break;
    }
}

void TerminalScreen::line_feed() {
    if (row_ + 1 < height_) {
        ++row_;
        return;
    }
    // Scroll: the top row's cells become the new, blank bottom row.
    std::rotate(row_offset_.begin(), row_offset_.begin() + 1, row_offset_.end());
    erase(height_ - 1, 0, width_);
}

void TerminalScreen::erase(std::size_t r, std::size_t from, std::size_t to) {
    TermCell* cells = row_cells(r);
    std::fill(cells + from, cells + std::max(from, to), TermCell{});
}

void TerminalScreen::csi_dispatch(const vt::Params& params, std::string_view, char final) {
    const std::size_t first = params.empty() ? 0 : params.first(0);
    const std::size_t n = first == 0 ? 1 : first;
    switch (final) {
        case 'A':
            row_ = row_ > n ? row_ - n : 0;
            break;
        case 'B':
            row_ = std::min(row_ + n, height_ - 1);
            break;
        case 'C':
            column_ = std::min(column_ + n, width_ - 1);
            break;
        case 'D':
            column_ = column_ > n ? column_ - n : 0;
            break;
        case 'G':
            column_ = std::min(n - 1, width_ - 1);
            break;
        case 'H':
        case 'f': {
            const std::size_t row =
                params.size() > 0 ? std::max<std::size_t>(params.first(0), 1) - 1 : 0;
            const std::size_t column =
                params.size() > 1 ? std::max<std::size_t>(params.first(1), 1) - 1 : 0;
            row_ = std::min(row, height_ - 1);
            column_ = std::min(column, width_ - 1);
            break;
        }
        case 'J':
            if (first == 2 || first == 3) {
                std::fill(cells_.begin(), cells_.end(), TermCell{});
            } else {
                erase(row_, std::min(column_, width_), width_);
            }
            break;
        case 'K':
            if (first == 2) {
                erase(row_, 0, width_);
            } else {
                erase(row_, std::min(column_, width_), width_);
            }
            break;
        case 'm':
            select_graphic_rendition(params);
            break;
        default:
            break;
    }
}

void TerminalScreen::select_graphic_rendition(const vt::Params& params) {
    if (params.empty()) {
        pen_ = {};
        return;
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
        const std::uint16_t value = params.first(i);
        if (value == 0) {
            pen_.foreground = TermColor::default_color();
            pen_.bold = false;
        } else if (value == 1) {
            pen_.bold = true;
        } else if (value == 22) {
            pen_.bold = false;
        } else if (value == 39) {
            pen_.foreground = TermColor::default_color();
        } else if (value >= 30 && value <= 37) {
            pen_.foreground = TermColor::indexed(static_cast<std::uint8_t>(value - 30));
        } else if (value >= 90 && value <= 97) {
            pen_.foreground = TermColor::indexed(static_cast<std::uint8_t>(value - 82));
        }
    }
}

}  // namespace remote
