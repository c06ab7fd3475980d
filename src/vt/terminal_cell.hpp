// One cell of the terminal grid and its colours: plain fixed-size values, copied freely. The
// screen keeps them in one block; combining marks live beside it (see TerminalGrid).
#pragma once

#include <cstdint>

namespace remote {

// The default colour, one of the 16 named colours (SGR 30–37, 90–97 and their backgrounds),
// one of the 256 of the extended palette (SGR 38;5;n), or a 24-bit colour (SGR 38;2;r;g;b).
class TermColor {
  public:
    enum class Kind : std::uint8_t { Default, Indexed, Palette, Rgb };

    constexpr TermColor() = default;
    static constexpr TermColor default_color() { return {}; }
    // 0–7 standard, 8–15 bright.
    static constexpr TermColor indexed(std::uint8_t index) {
        return TermColor(Kind::Indexed, index & 0x0Fu);
    }
    static constexpr TermColor palette(std::uint8_t index) {
        return TermColor(Kind::Palette, index);
    }
    static constexpr TermColor rgb(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
        return TermColor(Kind::Rgb,
                         (std::uint32_t{red} << 16) | (std::uint32_t{green} << 8) | blue);
    }

    constexpr Kind kind() const { return static_cast<Kind>(code_ >> 24); }
    constexpr bool is_default() const { return code_ == 0; }
    // The palette index of an Indexed or Palette colour (the 16 named colours are the palette's
    // first 16 entries).
    constexpr std::uint8_t index() const { return static_cast<std::uint8_t>(code_); }
    constexpr std::uint8_t red() const { return static_cast<std::uint8_t>(code_ >> 16); }
    constexpr std::uint8_t green() const { return static_cast<std::uint8_t>(code_ >> 8); }
    constexpr std::uint8_t blue() const { return static_cast<std::uint8_t>(code_); }

    constexpr bool operator==(const TermColor&) const = default;

  private:
    constexpr TermColor(Kind kind, std::uint32_t value)
        : code_((static_cast<std::uint32_t>(kind) << 24) | value) {}
    std::uint32_t code_ = 0;  // kind in the top byte, the value below
};

// Character attributes set by SGR, as bits of TermCell::attributes.
namespace term_attribute {
inline constexpr std::uint8_t bold = 1 << 0;
inline constexpr std::uint8_t dim = 1 << 1;
inline constexpr std::uint8_t italic = 1 << 2;
inline constexpr std::uint8_t underline = 1 << 3;
inline constexpr std::uint8_t blink = 1 << 4;
inline constexpr std::uint8_t inverse = 1 << 5;
inline constexpr std::uint8_t invisible = 1 << 6;
inline constexpr std::uint8_t strikethrough = 1 << 7;
}  // namespace term_attribute

// What the grid knows about a cell beyond its look, as bits of TermCell::flags.
namespace term_cell_flag {
inline constexpr std::uint8_t wide = 1 << 0;       // the left half of a two-cell character
inline constexpr std::uint8_t wide_tail = 1 << 1;  // the right half: no character of its own
inline constexpr std::uint8_t marks = 1 << 2;      // has combining marks in the grid's store
inline constexpr std::uint8_t guarded = 1 << 3;    // protected from selective erase (DECSCA)
}  // namespace term_cell_flag

struct TermCell {
    char32_t character = U' ';  // U+0000 in the right half of a wide character
    TermColor foreground;
    TermColor background;
    std::uint8_t attributes = 0;  // term_attribute bits
    std::uint8_t flags = 0;       // term_cell_flag bits

    constexpr bool has(std::uint8_t attribute) const { return (attributes & attribute) != 0; }
    constexpr bool bold() const { return has(term_attribute::bold); }
    constexpr bool is_wide() const { return (flags & term_cell_flag::wide) != 0; }
    constexpr bool is_wide_tail() const { return (flags & term_cell_flag::wide_tail) != 0; }

    constexpr bool operator==(const TermCell&) const = default;
};

// Whether two cells look alike apart from their characters (one run of painted text).
constexpr bool same_style(const TermCell& a, const TermCell& b) {
    return a.foreground == b.foreground && a.background == b.background &&
           a.attributes == b.attributes;
}

static_assert(sizeof(TermCell) == 16, "cells stay small, plain values");

}  // namespace remote
