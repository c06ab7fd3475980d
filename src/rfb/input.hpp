// What the session page sends to a VNC desktop: key presses as keysyms (down, then up) and pointer
// positions and buttons in framebuffer coordinates. Pure functions; the page decides when a key
// or a click reaches the session at all.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/ui.hpp"
#include "rfb/session.hpp"

namespace remote {

// The keysym a key press sends: the named keys of the table, else the first character of the
// text it produced; nothing for releases and for keys that produced no text.
std::optional<std::uint32_t> vnc_keysym(const platform::ui::KeyEvent& key);
// The press as the two events it becomes: down, then up.
std::vector<VncInput> vnc_key_events(const platform::ui::KeyEvent& key);

// Where the framebuffer is on screen (logical pixels), as the page last painted it.
struct ImagePlacement {
    float left = 0;
    float top = 0;
    float right = 0;
    float bottom = 0;
};

// A logical position in framebuffer pixels, when it lies on the image (left and top edges
// inclusive, right and bottom exclusive).
std::optional<std::pair<std::uint16_t, std::uint16_t>> vnc_pointer_position(
    platform::ui::Point position, const ImagePlacement& image, std::uint16_t width,
    std::uint16_t height);

// The RFB bit of a button: primary 1, middle 2, secondary 4.
std::uint8_t vnc_button_bit(platform::ui::PointerButton button);
// The mask after a press (sets the bit) or a release (clears it).
std::uint8_t vnc_button_mask(std::uint8_t mask, platform::ui::PointerButton button, bool pressed);

}  // namespace remote
