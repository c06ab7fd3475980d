/*
 * Renders a screen as text in two independent passes over its rows, one for characters and one for
 * styles. Both only read the screen and end every row with a newline, so blank rows still hold
 * their place. Colours in the style pass go through one shared formatter.
 */
#include "vt/screen_dump.hpp"

#include <array>
#include <cstdio>

#include "base/unicode.hpp"

namespace remote {

std::string color_name(TermColor color) {
    switch (color.kind()) {
        case TermColor::Kind::Default:
            return "default";
        case TermColor::Kind::Indexed:
            return std::to_string(color.index());
        case TermColor::Kind::Palette:
            // The prefix keeps palette entry 1 ("p1") apart from named colour 1 ("1").
            return "p" + std::to_string(color.index());
        case TermColor::Kind::Rgb: {
            // Exactly '#', six hex digits and the terminating NUL.
            std::array<char, 8> text{};
            std::snprintf(text.data(), text.size(), "#%02x%02x%02x", color.red(), color.green(),
                          color.blue());
            return text.data();
        }
    }
    return "default";
}

std::string screen_dump(const TerminalScreen& screen) {
    std::string out;
    for (std::size_t r = 0; r < screen.height(); ++r) {
        const auto row = screen.row(r);
        std::string line;
        std::size_t kept = 0;  // bytes up to the last non-blank cell
        for (std::size_t c = 0; c < row.size(); ++c) {
            // The right half holds U+0000, which would otherwise land in the text as a NUL byte.
            if (row[c].is_wide_tail()) continue;
            append_utf8(line, row[c].character);
            const auto marks = screen.marks(r, c);
            for (char32_t mark : marks)
                append_utf8(line, mark);
            // Measured after the marks, so a space carrying a mark survives trimming. Inner blanks
            // stay too: "a b  " keeps 3 bytes.
            if (row[c].character != U' ' || !marks.empty()) kept = line.size();
        }
        line.resize(kept);
        out += line;
        out += '\n';
    }
    out += "cursor " + std::to_string(screen.cursor_row()) + " " +
           std::to_string(screen.cursor_column()) + "\n";
    return out;
}

std::string style_dump(const TerminalScreen& screen) {
    // Indexed by bit number, so the order must match the term_attribute bits.
    static constexpr std::array<const char*, 8> attribute_names = {
        "bold", "dim", "italic", "underline", "blink", "inverse", "invisible", "strike"};
    std::string out;
    for (std::size_t r = 0; r < screen.height(); ++r) {
        const auto row = screen.row(r);
        out += std::to_string(r) + ":";
        std::size_t start = 0;
        // Runs one past the last cell to flush the final run; the bounds test must precede the
        // read of row[c]. With 80 cells and a style change at 4, it writes 0+4, then 4+76 when c
        // is 80.
        for (std::size_t c = 1; c <= row.size(); ++c) {
            if (c < row.size() && same_style(row[c], row[start])) continue;
            const TermCell& cell = row[start];
            out += " " + std::to_string(start) + "+" + std::to_string(c - start);
            if (!cell.foreground.is_default()) out += " fg=" + color_name(cell.foreground);
            if (!cell.background.is_default()) out += " bg=" + color_name(cell.background);
            for (std::size_t bit = 0; bit < attribute_names.size(); ++bit) {
                if (cell.attributes & (1u << bit)) out += std::string(" ") + attribute_names[bit];
            }
            start = c;
        }
        out += '\n';
    }
    return out;
}

}  // namespace remote
