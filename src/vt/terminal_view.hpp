// The terminal on the session page: the grid painted with the platform's monospace text and
// terminal palette, each character at its own cell, and key presses turned into the bytes an
// xterm sends.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/ui.hpp"
#include "vt/terminal_screen.hpp"
#include "vt/terminal_selection.hpp"

namespace remote {

namespace terminal_metrics {
inline constexpr float inset = 16;
inline constexpr float cell_advance = 8.4f;
inline constexpr float line_height = 21;
inline constexpr float text_size = 14;
inline constexpr float cursor_width = 8.4f;
inline constexpr float cursor_height = 16.8f;
inline constexpr float cursor_opacity = 0.6f;
// Text decorations: lines 1 px thick, this far below the top of the cell.
inline constexpr float decoration_thickness = 1;
inline constexpr float underline_offset = 15;
inline constexpr float strikethrough_offset = 9;
// Dim text: the foreground this far towards the background.
inline constexpr float dim_mix = 0.5f;
}  // namespace terminal_metrics

// The screen's cells and cursor, copied once per paint; scrolled back, the rows on show start in
// the history.
struct TerminalSnapshot {
    struct Mark {
        std::size_t cell;  // row * width + column
        char32_t mark;
    };
    std::size_t width = 0;
    std::size_t height = 0;
    std::size_t cursor_row = 0;
    std::size_t cursor_column = 0;
    bool cursor_visible = true;
    std::int64_t first_line = 0;  // the absolute line of the first row (see history_pushed)
    std::vector<TermCell> cells;  // row after row
    std::vector<Mark> marks;      // in cell order, each cell's marks in the order received
};

// The rows on show `scrolled` lines back from the bottom (at most the history's size); the
// cursor stays with its row, and is hidden when that row is scrolled out of view.
TerminalSnapshot snapshot(const TerminalScreen& screen, std::size_t scrolled = 0);

// A maximal stretch of one row's cells that share colours and attributes.
struct TerminalRun {
    std::size_t column;  // first cell
    std::size_t length;  // in cells
    TermColor foreground;
    TermColor background;
    std::uint8_t attributes;
    // The cells' characters in UTF-8 (a wide character once, marks after their base), trailing
    // blanks left out; and where each cell's character starts in it, with the cell's column
    // counted from the run's first.
    std::string text;
    std::vector<platform::ui::GridCluster> cells;

    bool operator==(const TerminalRun&) const = default;
};

std::vector<TerminalRun> terminal_runs(const TerminalSnapshot& snapshot, std::size_t row);

// A cell colour as painted: the palette's for the default and the 16 named colours, the
// xterm 6 × 6 × 6 cube and grey ramp for 16–255, 24-bit colours as they are.
platform::ui::Color terminal_color(TermColor color, bool foreground);

// How the terminal is painted beyond its cells.
struct TerminalLook {
    float scale = 1;           // the text's size against the metrics above (text scale times zoom)
    bool dimmed = false;       // the session has ended: the last screen, faded, with no cursor
    std::size_t scrolled = 0;  // lines the view is scrolled back into the history
    const TerminalSelection* selection = nullptr;
};

// A cell of the rows on show: row 0 at the top of the view.
struct ViewCell {
    std::size_t row = 0;
    std::size_t column = 0;
    bool operator==(const ViewCell&) const = default;
};
// The cell under `at` in a terminal painted in `area` at `scale`, taken to the nearest cell of
// the grid; nothing when `at` is outside `area` and `clamp` is false.
std::optional<ViewCell> terminal_cell_at(platform::ui::Rect area, float scale,
                                         const TerminalScreen& screen, platform::ui::Point at,
                                         bool clamp = false);

// What the pointer did, for a remote program that asked for pointer reports.
struct MouseReport {
    enum class Kind : std::uint8_t { Press, Release, Motion, WheelUp, WheelDown };
    Kind kind = Kind::Press;
    platform::ui::PointerButton button = platform::ui::PointerButton::Primary;
    bool button_held = false;  // for motion: whether any button is down
    ViewCell cell;             // on the screen (reports are never made while scrolled back)
    platform::ui::Modifiers modifiers;
};
// The bytes xterm sends for it under the mode the program set (DECSET 1000, 1002, 1003; the
// SGR form of 1006, else the classic form, which cannot name cells past column or row 223):
// nothing when the mode does not report it.
std::optional<std::string> terminal_mouse_bytes(const MouseReport& report,
                                                const TerminalModes& modes);

// The cells of that many columns and rows fit `area` at `scale`; never fewer than 20 × 5, and
// never more than the screen model holds.
struct GridFit {
    std::size_t columns = 0;
    std::size_t rows = 0;
    bool operator==(const GridFit&) const = default;
};
inline constexpr GridFit smallest_grid{20, 5};
GridFit fitting_grid(platform::ui::Rect area, float scale);

// Fills `area` with the terminal background and, when there is a screen, draws its cells
// (backgrounds, text, underline and strikethrough) and the cursor block unless it is hidden.
void paint_terminal(platform::ui::Scene& scene, const platform::ui::TextRenderer& monospace,
                    platform::ui::Rect area, const TerminalScreen* screen,
                    const TerminalLook& look = {});

// The bytes a key press sends to the remote program, as xterm encodes it under `modes`
// (DECCKM and the keypad mode matter); nothing for releases and for keys that send nothing.
std::optional<std::string> terminal_key_bytes(const platform::ui::KeyEvent& key,
                                              const TerminalModes& modes = {});

}  // namespace remote
