// The terminal on the session page: the grid painted with the platform's monospace text and
// terminal palette, and key presses turned into the bytes the remote shell expects.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/ui.hpp"
#include "vt/terminal_screen.hpp"

namespace remote {

namespace terminal_metrics {
inline constexpr float inset = 16;
inline constexpr float cell_advance = 8.4f;
inline constexpr float line_height = 21;
inline constexpr float text_size = 14;
inline constexpr float cursor_width = 8.4f;
inline constexpr float cursor_height = 16.8f;
inline constexpr float cursor_opacity = 0.6f;
}  // namespace terminal_metrics

// A maximal stretch of one row's cells that share a style.
struct TerminalRun {
    std::size_t column;  // first cell
    std::size_t length;  // in cells
    TermColor foreground;
    bool bold;
    std::string text;  // the cells' characters, UTF-8

    bool operator==(const TerminalRun&) const = default;
};

std::vector<TerminalRun> terminal_runs(std::span<const TermCell> row);

// Fills `area` with the terminal background and, when there is a screen, draws its grid and the
// cursor block inside it.
void paint_terminal(platform::ui::Scene& scene, const platform::ui::TextRenderer& monospace,
                    platform::ui::Rect area, const TerminalScreen* screen);

// The bytes a key press sends to the remote shell; nothing for releases and for keys that send
// nothing.
std::optional<std::string> terminal_key_bytes(const platform::ui::KeyEvent& key);

}  // namespace remote
