// What the session page sends to a VNC desktop: keys as keysyms going down and up with the
// physical key, modifiers included, and pointer positions and buttons in framebuffer coordinates.
// The page decides when a key or a click reaches the session at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui.hpp"
#include "rfb/session.hpp"

namespace remote {

// The keysym of a Unicode character: Latin-1 as itself, anything else in the Unicode range.
std::uint32_t unicode_keysym(char32_t character);

// The keysym a key press sends. Keys without text by their own keysyms: the modifiers left and
// right (AltGr as ISO_Level3_Shift), function keys, the navigation block, the keypad (digits
// while Num Lock gives them, else its navigation keysyms), the locks, Menu, Print and Pause.
// A character key sends what the local layout made of it (Shift with A sends "A"), or the key's
// own character when a shortcut modifier kept the text back (Control with C sends "c").
// Nothing for a key with neither.
std::optional<std::uint32_t> vnc_keysym(const platform::ui::KeyEvent& key);

// The keys held down at the server. A key goes down with the keysym its press had and comes up
// with that same keysym, whatever changed in between; a held key repeating goes down again.
class VncKeyboard {
  public:
    // What a key event sends: down for a press, up for the release of a key that is down, down
    // and up at once for text no key announced (an input method's). Nothing else.
    std::vector<VncInput> key(const platform::ui::KeyEvent& key);
    // Up for every key still down, the last pressed first; none is down afterwards.
    std::vector<VncInput> release_all();
    bool holding() const { return !held_.empty(); }

  private:
    struct Held {
        std::string key;  // the physical key
        std::uint32_t keysym = 0;
    };
    std::vector<Held> held_;
};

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
