// What the person selected in the terminal with the pointer, and the terminal's text as a
// person would copy it. Places are absolute lines (TerminalScreen::history_pushed numbers them),
// so a selection stays on its text while the screen scrolls it into the history.
//
// Text follows these rules: each line's trailing blanks are left out, a wide character comes
// once, combining marks follow their base, lines are joined by "\n". In a selection's text a
// line continued on the next by autowrap joins it directly (one line of the program's output,
// however the screen wrapped it); screen_text keeps one line per row instead.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "vt/terminal_screen.hpp"

namespace remote {

// A place in the terminal's text: an absolute line (see TerminalScreen::history_pushed) and a
// cell column.
struct TextPoint {
    std::int64_t line = 0;
    std::size_t column = 0;
    auto operator<=>(const TextPoint&) const = default;
};

// What one press selects, by the number of clicks: cells, words, lines.
enum class SelectionUnit : std::uint8_t { Cell, Word, Line };

// Cell: from the anchor's cell to the current one in reading order, both included, once the
//   pointer has left the anchor's cell (a press alone selects nothing; a drag that comes back
//   to the anchor's cell selects that cell).
// Word: the run of cells of the same kind as the one pressed: word characters (letters and
//   digits of any script, wide characters, and "_-./:~@%+=?&#", which paths and addresses
//   are made of; not "," or ";", which end phrases), blanks, or repeats of one other character.
//   A run goes on across an autowrapped line end. A drag extends by such runs.
// Line: whole lines, an autowrapped line with its continuation; a drag extends by lines.
// Either half of a wide character selects both. Points outside the text (above the oldest
// history line, below the screen, right of a line's end) are taken to the nearest place in it.
class TerminalSelection {
  public:
    // A press: `unit` from the click count.
    void begin(const TerminalScreen& screen, TextPoint at, SelectionUnit unit);
    // A drag to `to`. Nothing without begin().
    void extend(const TerminalScreen& screen, TextPoint to);
    void clear();
    // No cell selected.
    bool empty() const;
    SelectionUnit unit() const { return unit_; }

    // Whether the cell at absolute line/column is selected.
    bool contains(std::int64_t line, std::size_t column) const;
    // The selected text. Lines that have since left the history are left out.
    std::string text(const TerminalScreen& screen) const;
    // The selected range in reading order, both ends included, for painting: the start on a
    // wide character's left half, the end on its right half.
    std::optional<std::pair<TextPoint, TextPoint>> range() const;

  private:
    SelectionUnit unit_ = SelectionUnit::Cell;
    bool begun_ = false;
    bool dragged_ = false;                 // Cell unit: the pointer has left the anchor's cell
    TextPoint anchor_start_, anchor_end_;  // what the press selected (a cell, a word, a line)
    TextPoint start_, end_;                // what is selected, in reading order, inclusive
};

// The screen on show as text, preceded by up to `scrollback` history lines (the newest ones):
// one line per row, blank rows as empty lines, so that line `scrollback + r` of it (with that
// many lines kept) is row r, where the cursor's row and the screen's height point.
std::string screen_text(const TerminalScreen& screen, std::size_t scrollback = 0);

}  // namespace remote
