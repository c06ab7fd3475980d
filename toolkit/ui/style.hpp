// The look shared by every page: colour tokens, the shell's ground and borders, rounded panels
// and capsules, and the terminal's dark palette.
#pragma once

#include <array>

#include "toolkit/ui/scene.hpp"

namespace mavo_ui {

namespace tokens::colors {

struct Colors {
    Color ground = Color::hex(0x15171c);              // window background
    Color panel = Color::hex(0x1c1f26);               // rail, side panels, top bars
    Color card = Color::hex(0x232730);                // cards and fields
    Color raised = Color::hex(0x2a2f3a);              // dialogs and banners above the page
    Color surface = Color::hex(0x0e0f12);             // behind a remote picture
    Color border = Color::hex(0x343a46);              // panel and card edges
    Color border_strong = Color::hex(0x4a5262);       // hovered edges
    Color hairline = Color::hex(0x2b3039);            // one-pixel separators
    Color text = Color::hex(0xe7e9ee);                // primary text
    Color text_muted = Color::hex(0x9ba2ae);          // secondary text, placeholders
    Color text_faint = Color::hex(0x8a92a0);          // tertiary text (still readable on cards)
    Color accent = Color::hex(0x3570d9);              // selection, focus, primary buttons
    Color accent_text = Color::hex(0x7aa7ff);         // the accent as text on dark grounds
    Color accent_soft = Color::hex(0x3570d9, 0.22f);  // a selected item's ground
    Color on_accent = Color::hex(0xffffff);           // text on the accent and danger colours
    Color selection = Color::hex(0x2d4d85);           // selected text background
    Color danger = Color::hex(0xc9372f);              // destructive buttons
    Color danger_text = Color::hex(0xff6b63);         // problems and failures as text
    Color success = Color::hex(0x3fb27f);
    Color warning = Color::hex(0xe0a63a);
    Color scrim = Color::hex(0x000000);

    // A raised variant: the colour moved a little towards white, alpha kept.
    static Color lift(Color color, float amount = 0.07f);
};

// The one palette in use.
const Colors& colors();

}  // namespace tokens::colors

namespace surface {

// A filled rounded panel.
void card(Scene& scene, Rect rect, float radius, Color color);
// A capsule: ends fully rounded.
void pill(Scene& scene, Rect rect, Color color);
// A one-pixel outline inside the rectangle.
void edge_outline(Scene& scene, Rect rect, float radius, Color color);
// A two-pixel ring marking focus or selection, in the accent colour or the one given.
void edge_on(Scene& scene, Rect rect, float radius);
void edge_on_with(Scene& scene, Rect rect, float radius, Color color);

}  // namespace surface

namespace chrome {

namespace shell {
// The shell's background over `rect`.
void panel_ground(Scene& scene, Rect rect);
// The border around a panel.
void panel_border(Scene& scene, Rect rect, float radius = 0);
}  // namespace shell

// A one-pixel separator filling `rect` (1 high for a horizontal line, 1 wide for a vertical one).
void chrome_hairline(Scene& scene, Rect rect);

}  // namespace chrome

// Sixteen indexed colours (0–7 standard, 8–15 bright) and the default foreground and background.
struct TerminalPalette {
    std::array<Color, 16> indexed;
    Color foreground;
    Color background;

    static const TerminalPalette& dark();
};

}  // namespace mavo_ui
