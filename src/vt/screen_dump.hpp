// The screen as plain text, for `remote-vt replay`, the tests and bug reports: what a person
// would read off the glass, and the style of each stretch of cells.
#pragma once

#include <string>

#include "vt/terminal_screen.hpp"

namespace remote {

// One line per row: the row's characters with trailing blanks trimmed, a wide character
// printed once, combining marks after their base; then "cursor ROW COL" (0-based).
std::string screen_dump(const TerminalScreen& screen);

// One line per row: "ROW:" and the row's style runs, each " COL+LENGTH" followed by its
// non-default parts: "fg=C", "bg=C" (C is 0–15 for the named colours, p0–p255 for the
// extended palette, #rrggbb for 24-bit colour) and the attribute names (bold, dim, italic,
// underline, blink, inverse, invisible, strike). For example "3: 0+4 fg=1 bold 4+76".
std::string style_dump(const TerminalScreen& screen);

// A colour in the form style_dump uses ("default" for the default colour).
std::string color_name(TermColor color);

}  // namespace remote
