/*
 * Supplies the shared colours and turns named looks into plain scene commands. The drawing helpers
 * keep no state: each records a single fill or stroke, taking its colour from the caller or from
 * the one palette. Both palettes are built on first use and handed out by const reference.
 */
#include "toolkit/ui/style.hpp"

#include <algorithm>

namespace mavo_ui {

namespace tokens::colors {

// Each channel covers the given share of its distance to 1: with 0.07, a channel of 0.2 becomes
// 0.2 + 0.8 × 0.07 = 0.256. The cap matters for amounts above 1.
Color Colors::lift(Color color, float amount) {
    const auto towards_white = [&](float channel) {
        return std::min(1.0f, channel + (1 - channel) * amount);
    };
    return {towards_white(color.r), towards_white(color.g), towards_white(color.b), color.a};
}

const Colors& colors() {
    static const Colors palette;
    return palette;
}

}  // namespace tokens::colors

namespace surface {

void card(Scene& scene, Rect rect, float radius, Color color) {
    scene.fill_rounded(rect, radius, color);
}

// Half the shorter side is the radius, so an 80 × 24 pill gets 12, whether it lies flat or stands
// upright.
void pill(Scene& scene, Rect rect, Color color) {
    scene.fill_rounded(rect, std::min(rect.width, rect.height) / 2, color);
}

void edge_outline(Scene& scene, Rect rect, float radius, Color color) {
    scene.stroke_rounded(rect, radius, 1, color);
}

void edge_on(Scene& scene, Rect rect, float radius) {
    edge_on_with(scene, rect, radius, tokens::colors::colors().accent);
}

void edge_on_with(Scene& scene, Rect rect, float radius, Color color) {
    scene.stroke_rounded(rect, radius, 2, color);
}

}  // namespace surface

namespace chrome {

namespace shell {

void panel_ground(Scene& scene, Rect rect) {
    scene.fill_rect(rect, tokens::colors::colors().ground);
}

void panel_border(Scene& scene, Rect rect, float radius) {
    scene.stroke_rounded(rect, radius, 1, tokens::colors::colors().border);
}

}  // namespace shell

void chrome_hairline(Scene& scene, Rect rect) {
    scene.fill_rect(rect, tokens::colors::colors().hairline);
}

}  // namespace chrome

// The order is the colour index, and each bright colour sits eight places after its standard one:
// 1 is 0xcc0000 and 9 is 0xef2929.
const TerminalPalette& TerminalPalette::dark() {
    static const TerminalPalette palette{
        .indexed = {Color::hex(0x2e3436), Color::hex(0xcc0000), Color::hex(0x4e9a06),
                    Color::hex(0xc4a000), Color::hex(0x3465a4), Color::hex(0x75507b),
                    Color::hex(0x06989a), Color::hex(0xd3d7cf), Color::hex(0x555753),
                    Color::hex(0xef2929), Color::hex(0x8ae234), Color::hex(0xfce94f),
                    Color::hex(0x729fcf), Color::hex(0xad7fa8), Color::hex(0x34e2e2),
                    Color::hex(0xeeeeec)},
        .foreground = Color::hex(0xd3d7cf),
        .background = Color::hex(0x1b1d21),
    };
    return palette;
}

}  // namespace mavo_ui
